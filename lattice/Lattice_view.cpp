/*
 * Forwards each call to the shared lattice, adding the two bounding elements for tracking and
 * autophasing, and returns an empty or NaN result without one.
 */
#include "lattice/Lattice_view.hh"

#include "core/Messages.hh"

#include <limits>

Lattice_view::Lattice_view(std::shared_ptr<Lattice> l, std::shared_ptr<Element> s, std::shared_ptr<Element> e)
  : lattice(std::move(l)), start(std::move(s)), end(std::move(e))
{
  // The null test comes first because the others dereference the lattice; only the first problem
  // found is reported.
  if (!lattice)
    HLV::error() << "invalid lattice" << std::endl;
  else if (lattice->find_element(start.get()) == lattice->get_elements_3d().end())
    HLV::error() << "cannot find start element in lattice" << std::endl;
  else if (lattice->find_element(end.get()) == lattice->get_elements_3d().end())
    HLV::error() << "cannot find end element in lattice" << std::endl;
}

Beam Lattice_view::track(Beam beam)
{
  return lattice ? lattice->track_range(std::move(beam), start, end) : Beam();
}

Bunch6d Lattice_view::track(Bunch6d bunch)
{
  Beam tracked = track(Beam(std::move(bunch)));
  // Without a lattice the beam is empty, and front() on it would be undefined.
  return tracked.empty() ? Bunch6d() : std::move(tracked.front());
}

double Lattice_view::autophase(const Bunch6d &bunch)
{
  return lattice ? lattice->autophase_range(bunch, start, end) : std::numeric_limits<double>::quiet_NaN();
}

std::vector<MatrixNd> Lattice_view::get_transport_table(const char *format) const
{
  // start and end are not passed, so nothing here cuts the table to the view's range.
  return lattice ? lattice->get_transport_table(format) : std::vector<MatrixNd>();
}
