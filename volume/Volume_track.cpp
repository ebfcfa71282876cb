// The ways into time-domain tracking: trains and bunches in time, beams along S converted
// at the entrance plane and returned as recorded at the exit plane, backward tracking, the
// one-run options, and the volume as an element of a lattice.  All end in the loop of
// VolumeEngine.cpp.
#include "volume/Volume.hh"

#include "core/Messages.hh"
#include "volume/VolumeEngine.hh"

#include <cmath>
#include <optional>

namespace {

// A train at a plane: each bunch converted through the frame on its own, each particle
// existing from its arrival time on (up to it, backwards).
BeamT train_at(const Beam &beam, const Frame &plane, bool backward)
{
  BeamT train;
  for (const auto &bunch : beam)
    train.push_back(Bunch6dT(bunch, plane, backward));
  return train;
}

// Makes dt_mm negative for a backward run and positive again afterwards, also when an
// exception ends the run.
class Backwards {
public:
  explicit Backwards(double &dt) : dt(dt) { dt = -std::fabs(dt); }
  ~Backwards() { dt = std::fabs(dt); }
  Backwards(const Backwards &) = delete;
  Backwards &operator=(const Backwards &) = delete;

private:
  double &dt;
};

template <typename B, typename Train>
B first_of(Train &&train)
{
  return train.empty() ? B() : B(std::move(train.front()));
}

} // namespace

BeamT Volume::track_beamt(BeamT beam, bool screen_t0_pass)
{
  return VolumeEngine::track_beamt(*this, std::move(beam), screen_t0_pass);
}

BeamT Volume::run_train(BeamT beam)
{
  const Hold operation(*this, true);   // autophase and the run, with nothing between
  if (!operation.granted("Volume::track()"))   // autophase would read the entries another run holds
    return beam;
  if (!beam.empty())
    warn_of_cut_fields(beam.front().get_t());
  if (!beam.empty())
    autophase_if_needed(beam.front());
  return track_beamt(std::move(beam), false);
}

// Every way in holds the volume before it reads or changes the options (one-run options,
// the backward sign) or the records, so that it never touches those of another thread's
// run.
BeamT Volume::track_train(BeamT train, const TrackingOptions *options, bool backward)
{
  const Hold operation(*this, true);
  if (!operation.granted("Volume::track()"))
    return train;
  std::optional<TrackingOptionsScope> scope;
  if (options)
    scope.emplace(*this, *options);
  std::optional<Backwards> backwards;
  if (backward)
    backwards.emplace(dt_mm);
  return run_train(std::move(train));
}

Bunch6dT Volume::track_bunch(Bunch6dT bunch, const TrackingOptions *options, bool backward)
{
  BeamT train;
  train.push_back(std::move(bunch));
  return first_of<Bunch6dT>(track_train(std::move(train), options, backward));
}

BeamT Volume::track(const BeamT &beam) { return track_train(beam, nullptr, false); }
BeamT Volume::track(const BeamT &beam, const TrackingOptions &options) { return track_train(beam, &options, false); }
BeamT Volume::btrack(const BeamT &beam) { return track_train(beam, nullptr, true); }
BeamT Volume::btrack(const BeamT &beam, const TrackingOptions &options) { return track_train(beam, &options, true); }
Bunch6dT Volume::track(const Bunch6dT &bunch) { return track_bunch(bunch, nullptr, false); }
Bunch6dT Volume::track(const Bunch6dT &bunch, const TrackingOptions &options)
{
  return track_bunch(bunch, &options, false);
}
Bunch6dT Volume::btrack(const Bunch6dT &bunch) { return track_bunch(bunch, nullptr, true); }
Bunch6dT Volume::btrack(const Bunch6dT &bunch, const TrackingOptions &options)
{
  return track_bunch(bunch, &options, true);
}

Beam Volume::track(const Beam &beam)
{
  const Hold operation(*this, true);
  if (!operation.granted("Volume::track()"))
    return Beam();
  if (dt_mm < 0.0) {
    HLV::error() << "Volume::track(): dt_mm < 0 tracks backwards in time, and a beam entering at s0 never reaches "
                    "s1; tracking isn't performed (a bunch in time goes backwards with btrack)\n";
    return Beam();
  }
  if (beam.empty()) {
    track(BeamT());
    return Beam();
  }
  track_train(train_at(beam, s0, false), nullptr, false);
  Beam result = beam_at_s1;
  const double S = beam.front().S + get_length();
  for (auto &bunch : result)
    bunch.S = S;
  return result;
}

Beam Volume::track(const Beam &beam, const TrackingOptions &options)
{
  const Hold operation(*this, true);
  if (!operation.granted("Volume::track()"))
    return Beam();
  const TrackingOptionsScope scope(*this, options);
  return track(beam);
}

Bunch6d Volume::track(const Bunch6d &bunch) { return first_of<Bunch6d>(track(Beam(bunch))); }
Bunch6d Volume::track(const Bunch6d &bunch, const TrackingOptions &options)
{
  return first_of<Bunch6d>(track(Beam(bunch), options));
}

// The beam comes in the volume's frame and is replaced by the bunches recorded at the
// exit plane (the entrance plane backwards).
TransportTable Volume::track_beam(Beam &beam, bool backward)
{
  const Hold operation(*this, true);
  if (!operation.granted("Volume::track()"))
    return TransportTable();
  tt_screens.clear();
  TransportTable table;
  const bool phase = needs_autophase();
  BeamT train = train_at(beam, backward ? s1 : s0, backward);
  if (phase && backward)
    HLV::error() << "autophase's backtracking not yet implemented in Volume\n";
  if (phase && !backward && !train.empty())
    autophase_if_needed(train.front());
  if (tt_nsteps > 1 && !beam.empty())
    for (const Frame &plane : put_screen_frames(beam.front(), backward ? -get_length() : get_length(), size_t(tt_nsteps)))
      tt_screens.push_back(SCREEN{plane, nullptr});
  track_train(std::move(train), nullptr, backward);
  for (const auto &recorded : beam_at_tt_screens)
    table.append(recorded);
  beam = backward ? beam_at_s0 : beam_at_s1;
  return table;
}
