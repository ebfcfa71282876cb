#include "element/UserElement.hh"

#include "core/Messages.hh"

TransportTable UserElement::track_beam(Beam &beam, bool backward)
{
  for (Bunch6d &bunch : beam) {
    if (backward) {
      btrack(bunch);
      bunch.S -= length;
    } else {
      track(bunch);
      bunch.S += length;
    }
  }
  return TransportTable();
}

void UserElement::track(Bunch6d &)
{
  HLV::error() << "track(Bunch6d) must be overridden in UserElement subclass\n";
}

void UserElement::btrack(Bunch6d &)
{
  HLV::error() << "btrack(Bunch6d) must be overridden in UserElement subclass\n";
}
