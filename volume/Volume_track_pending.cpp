// Placeholders of the time-domain tracking calls until the engine stands: each writes an
// error line and hands the beam back unchanged.  The engine's files replace this one.
#include "volume/Volume.hh"

#include "core/Messages.hh"

namespace {

// B is deduced from the argument, so one body serves bunches and beams of both kinds; the const
// reference keeps the caller's object untouched and the result is a separate copy.
template <typename B>
B not_tracked(const B &beam)
{
  // Nothing is thrown here and no status is returned: this message is the only signal, written
  // once per call.
  HLV::error() << "Volume: time-domain tracking is not built yet; the beam is returned unchanged.\n";
  return beam;
}

} // namespace

BeamT Volume::track_beamt(BeamT beam, bool) { return not_tracked(beam); }
BeamT Volume::track(const BeamT &beam) { return not_tracked(beam); }
// The options are left unnamed because they have no effect: this overload gives the same result as
// the one without them.
BeamT Volume::track(const BeamT &beam, const TrackingOptions &) { return not_tracked(beam); }
BeamT Volume::btrack(const BeamT &beam) { return not_tracked(beam); }
BeamT Volume::btrack(const BeamT &beam, const TrackingOptions &) { return not_tracked(beam); }
Bunch6dT Volume::track(const Bunch6dT &bunch) { return not_tracked(bunch); }
Bunch6dT Volume::track(const Bunch6dT &bunch, const TrackingOptions &) { return not_tracked(bunch); }
Bunch6dT Volume::btrack(const Bunch6dT &bunch) { return not_tracked(bunch); }
Bunch6dT Volume::btrack(const Bunch6dT &bunch, const TrackingOptions &) { return not_tracked(bunch); }
Beam Volume::track(const Beam &beam) { return not_tracked(beam); }
Beam Volume::track(const Beam &beam, const TrackingOptions &) { return not_tracked(beam); }
Bunch6d Volume::track(const Bunch6d &bunch) { return not_tracked(bunch); }
Bunch6d Volume::track(const Bunch6d &bunch, const TrackingOptions &) { return not_tracked(bunch); }

TransportTable Volume::track_beam(Beam &beam, bool)
{
  // Called for its message only; the returned copy is dropped, and the caller's beam, though
  // passed by non-const reference, is not modified.
  not_tracked(beam);
  return TransportTable();
}
