// The path of the beam through a volume, found by tracking a reference particle: its
// length, the frame of the particle after a time or a path length, and planes at equal
// path lengths along it (the transport-table planes of a volume inside a lattice).
//
// A path length is measured on the volume's transport table: a run sampled at an interval
// equal to its own duration holds the particle's start and end, so that the sum of the
// distances between consecutive samples is the straight distance between the two; a
// search over the duration brings that distance to the target step.  Every run here
// samples its starting state, whatever the volume's own tt_nsteps.
#include "volume/Volume.hh"

#include "core/Messages.hh"
#include "element/Interruption.hh"

#include <cmath>
#include <limits>

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr int MAX_WIDENINGS = 50;
constexpr int MAX_HALVINGS = 50;
constexpr double DURATION_TOLERANCE = 1e-5;   // mm/c

// Origin at the particle's position, z axis along its momentum.
Frame frame_of(const ParticleT &p)
{
  return Frame(StaticVector<3>(p.X, p.Y, p.Z), Rotation(Axis(0.0, 0.0), Axis(StaticVector<3>(p.Px, p.Py, p.Pz))));
}

// mm: the distances between consecutive mean positions of the first bunch in the volume's
// transport table; samples in which the bunch had no alive particle (no position) are
// passed over.
double sampled_path_length(const Volume &volume)
{
  const auto tables = volume.get_transport_table("%mean_X %mean_Y %mean_Z %N");
  if (tables.empty())
    return 0.0;
  const MatrixNd &T = tables.front();
  double length = 0.0;
  bool started = false;
  StaticVector<3> previous;
  for (Eigen::Index r = 0; r < T.rows(); ++r) {
    if (!(T(r, 3) > 0.0))
      continue;
    const StaticVector<3> position(T(r, 0), T(r, 1), T(r, 2));
    if (started)
      length += norm(position - previous);
    previous = position;
    started = true;
  }
  return length;
}

// Every run of these operations samples its starting state, whatever the volume's own
// count of samples, which is as before afterwards.
class StartSampled {
public:
  explicit StartSampled(Volume &volume) : volume(volume), saved(volume.get_tt_nsteps()) { volume.set_tt_nsteps(1); }
  ~StartSampled() { volume.set_tt_nsteps(saved); }
  StartSampled(const StartSampled &) = delete;
  StartSampled &operator=(const StartSampled &) = delete;

private:
  Volume &volume;
  const int saved;
};

// The search for the duration of a run after which the reference particle has travelled
// the path length d [mm], with the volume's options as before once the search is gone.
// Each evaluation keeps the tracked train: every one of them (`keep_lost`), or only those
// in which the particle is still alive.
class PathSearch {
public:
  PathSearch(Volume &volume, bool backward, bool keep_lost)
    : volume(volume), options(volume), samples(volume), backward(backward), keep_lost(keep_lost)
  {
    volume.verbosity = 0;
    volume.wp_dt_mm = 0.0;
    if (backward)
      volume.t_max_mm = INF;
    else
      volume.t_min_mm = -INF;
  }

  // Runs the search from the reference train and returns whether some evaluation kept a
  // train; `kept` holds the last one kept.
  bool run(const BeamT &reference, double d)
  {
    const ParticleT &p = reference.front().get_particle(0);
    const double beta = p.get_Pc() / p.get_total_energy();
    double x1 = d, x2 = 1.2 * d / beta;
    double g1 = g(reference, x1, d), g2 = g(reference, x2, d);
    for (int i = 0; i < MAX_WIDENINGS && !(g1 * g2 < 0.0); ++i) {
      if (std::fabs(g2) > std::fabs(g1)) {
        x1 += 1.6 * (x1 - x2);
        g1 = g(reference, x1, d);
      } else {
        x2 += 1.6 * (x2 - x1);
        g2 = g(reference, x2, d);
      }
    }
    double r = g1 < 0.0 ? x1 : x2;
    double delta = g1 < 0.0 ? x2 - x1 : x1 - x2;
    for (int i = 0; i < MAX_HALVINGS; ++i) {
      delta /= 2.0;
      const double m = r + delta;
      if (g(reference, m, d) <= 0.0)
        r = m;
      if (std::fabs(delta) < DURATION_TOLERANCE || m == 0.0)
        break;
    }
    return has_kept;
  }

  BeamT kept;

private:
  // The path length of a run of duration x less d; +inf when the particle is not alive
  // at its end.
  double g(const BeamT &reference, double x, double d)
  {
    HLV::check_for_interruption();
    const double t_ref = reference.front().t;
    volume.tt_dt_mm = x;
    BeamT tracked;
    if (backward) {
      volume.t_min_mm = t_ref - x;
      tracked = volume.btrack(reference);
    } else {
      volume.t_max_mm = t_ref + x;
      tracked = volume.track(reference);
    }
    const bool alive = !tracked.empty() && tracked.front().get_ngood() != 0;
    // A lost particle may have been taken out of its bunch: nothing to keep then.
    if ((alive || keep_lost) && !tracked.empty() && tracked.front().size() != 0) {
      kept = std::move(tracked);
      has_kept = true;
    }
    return alive ? sampled_path_length(volume) - d : INF;
  }

  Volume &volume;
  const TrackingOptionsScope options;
  const StartSampled samples;
  const bool backward;
  const bool keep_lost;
  bool has_kept = false;
};

// A distance [m] to search along: finite and not 0.  One that is not finite is refused
// with an error line.
bool searchable(double distance, const char *what)
{
  if (!std::isfinite(distance))
    HLV::error() << what << ": the distance must be a finite number of metres\n";
  return std::isfinite(distance) && distance != 0.0;
}

// The reference train of the bunch entering at the plane; none when no particle of it is
// alive.
BeamT reference_train(const Bunch6d &bunch, const Frame &plane, bool backward)
{
  const Bunch6dT converted(bunch, plane, backward);
  return converted.get_ngood() == 0 ? BeamT() : BeamT(Volume::make_reference_bunch(converted));
}

} // namespace

double Volume::get_path_length(const Bunch6d &bunch)
{
  const Hold hold(*this, true);
  if (!hold.granted("Volume::get_path_length()"))
    return 0.0;
  const TrackingOptionsScope options(*this);
  const StartSampled samples(*this);
  const bool backward = dt_mm < 0.0;
  const BeamT reference = reference_train(bunch, backward ? s1 : s0, backward);
  if (reference.empty())
    return 0.0;
  verbosity = 0;
  wp_dt_mm = tt_dt_mm = 0.0;
  auto run = [&] { return backward ? btrack(reference) : track(reference); };
  if (backward)
    t_max_mm = INF;
  else
    t_min_mm = -INF;
  const BeamT tracked = run();
  const double duration = tracked.empty() ? 0.0 : std::fabs(tracked.front().t - reference.front().t);
  tt_dt_mm = duration / 1000.0;
  run();
  return sampled_path_length(*this) / 1000.0;
}

Frame Volume::get_frame_from_tracking(const Bunch6dT &bunch, double dt)
{
  if (dt == 0.0 || bunch.get_ngood() == 0)
    return frame_of(bunch.get_average_particle());
  if (std::isnan(dt)) {
    HLV::error() << "Volume::get_frame_from_tracking(): the time is not a number\n";
    return frame_of(bunch.get_average_particle());
  }
  const Hold hold(*this, true);
  if (!hold.granted("Volume::get_frame_from_tracking()"))
    return frame_of(bunch.get_average_particle());
  const Bunch6dT reference = make_reference_bunch(bunch);
  const TrackingOptionsScope options(*this);
  const StartSampled samples(*this);
  tt_dt_mm = wp_dt_mm = 0.0;
  const double t_end = bunch.t + dt;
  Bunch6dT tracked;
  // Its own limits only: a limit on the other side ahead of the bunch refuses a run.
  if (dt > 0.0) {
    t_min_mm = -INF;
    t_max_mm = t_end;
    tracked = track(reference);
  } else {
    t_max_mm = INF;
    t_min_mm = t_end;
    tracked = btrack(reference);
  }
  return frame_of(tracked.size() != 0 ? tracked.get_particle(0) : reference.get_particle(0));
}

Frame Volume::get_frame_from_tracking(const Frame &start, const Bunch6d &bunch, double distance)
{
  if (distance == 0.0 || !searchable(distance, "Volume::get_frame_from_tracking()"))
    return start;
  const Hold hold(*this, true);
  if (!hold.granted("Volume::get_frame_from_tracking()"))
    return start;
  const bool backward = distance < 0.0;
  const BeamT reference = reference_train(bunch, start, backward);
  if (reference.empty())
    return start;
  PathSearch search(*this, backward, false);
  // When the particle is never alive at the end of a run, its start stands.
  const bool kept = search.run(reference, 1000.0 * std::fabs(distance));
  return frame_of((kept ? search.kept : reference).front().get_particle(0));
}

std::vector<Frame> Volume::put_screen_frames(const Bunch6d &bunch, double distance, size_t count)
{
  std::vector<Frame> frames;
  if (count > MAX_SCREEN_FRAMES) {
    HLV::error() << "Volume::put_screen_frames(): at most " << MAX_SCREEN_FRAMES << " planes, not " << count << "\n";
    return frames;
  }
  if (!searchable(distance, "Volume::put_screen_frames()") || count < 2)
    return frames;
  const Hold hold(*this, true);
  if (!hold.granted("Volume::put_screen_frames()"))
    return frames;
  const bool backward = distance < 0.0;
  BeamT reference = reference_train(bunch, backward ? s1 : s0, backward);
  if (reference.empty())
    return frames;
  const double d = 1000.0 * std::fabs(distance) / static_cast<double>(count);
  for (size_t i = 1; i < count; ++i) {
    HLV::check_for_interruption();
    PathSearch search(*this, backward, true);
    if (search.run(reference, d))
      reference = std::move(search.kept);
    frames.push_back(frame_of(reference.front().get_particle(0)));
  }
  return frames;
}
