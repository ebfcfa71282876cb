// The crossings of a run's planes, found after each cycle (those of the entrance and exit
// planes by the motion itself) and refined onto the plane on the pool's threads
// (per-thread lists merged in thread order), and the recorded beams, screen beams and
// monitor readings built from them at the end of the run.
#include "volume/VolumeEngine_run.hh"

#include "core/ParallelFor.hh"
#include "magnets/Bpm.hh"
#include "magnets/Screen.hh"

#include <cmath>
#include <limits>

namespace {

// The limits of a plane without a screen: every finite position or time passes a comparison with
// them.
constexpr double INF = std::numeric_limits<double>::infinity();

} // namespace

template <class Record>
size_t VolumeEngine::Run::record_candidates(CrossingList &list, const ParticleT *p,
                                            const std::vector<size_t> &candidates, Record record)
{
  // New records start at the list's present end. With first = 10 and three candidates, the threads
  // fill slots 10, 11 and 12; if the second has no record, keep() moves the third to slot 11.
  const size_t first = list.size(), n = candidates.size();
  if (n == 0)
    return first;
  candidate_kind.resize(n);
  for (size_t k = 0; k < n; ++k)
    candidate_kind[k] = list.kind_of(p[candidates[k]]);
  list.grow(n);
  // One byte per candidate, so that threads can set neighbouring flags without a data race.
  candidate_kept.assign(n, 0);
  parallel_for(nthreads, size_t(0), n, [&](size_t thread, size_t k0, size_t k1) {
    for (size_t k = k0; k < k1; ++k) {
      Particle r;
      candidate_kept[k] = record(thread, candidates[k], r);
      if (candidate_kept[k])
        list.put(first + k, candidates[k], r, candidate_kind[k]);
    }
  });
  list.keep(first, candidate_kept);
  // The caller tells whether anything was kept by comparing the list's size with this index.
  return first;
}

void VolumeEngine::Run::record_plane_crossings(size_t b, const MotionCycle &cycle)
{
  const ParticleT *p = beam[b].get_particles().data();
  // The particles the motion found beyond a plane, in index order.
  const Marks &beyond = beyond_planes[b];
  candidates_s0.clear();
  candidates_s1.clear();
  // The scan is serial and upward, which puts both lists in particle order. A particle has one
  // sign here, so it enters at most one of them.
  for (size_t i = 0; i < beyond.size(); ++i)
    if (beyond[i] != 0)
      (beyond[i] > 0 ? candidates_s1 : candidates_s0).push_back(i);
  Marks &marks = plane_marks[b];
  const int algorithm = refiner.get_algorithm_code();
  for (const int8_t mark : {int8_t(-1), int8_t(1)}) {
    const Frame &plane = mark > 0 ? vol.s1 : vol.s0;
    record_candidates(mark > 0 ? at_s1[b] : at_s0[b], p, mark > 0 ? candidates_s1 : candidates_s0,
                      [&](size_t thread, size_t i, Particle &record) {
                        // The mark settles whether the particle is looked at again. At the exit
                        // plane, a first NONE turns 0 into 2; a second NONE turns 2 into 1, which
                        // is final. RECORDED and UNRESOLVED give 1 at once, the latter without a
                        // record.
                        const Crossing found =
                          refine_onto_plane(p[i], cycle, plane, algorithm, refiner.driver(thread), params[thread],
                                            record);
                        // Not crossed: looked at again once it has crossed, not twice.
                        marks[i] = found == Crossing::NONE && marks[i] == 0 ? int8_t(2 * mark) : mark;
                        return found == Crossing::RECORDED;
                      });
  }
}

void VolumeEngine::Run::record_screen_crossings(size_t k, size_t b, const MotionCycle &cycle)
{
  const ParticleT *p = beam[b].get_particles().data();
  const double t = time();
  const Volume::SCREEN &plane = planes[k];
  const Screen *screen = plane.screen;
  // Halving and a factor of 1000 in one number: a width of 0.02 gives a half width of 10.
  const double half_width = screen ? 500.0 * screen->get_width() : INF;
  const double half_height = screen ? 500.0 * screen->get_height() : INF;
  const double half_window = screen ? screen->get_half_time_window() : INF;
  const double t0 = screen ? screen->get_t0() : 0.0;
  // The reference-time pass concerns only screens that still lack a time; other planes leave with
  // their marks untouched.
  if (screen_t0_pass && !(screen && screen->t0_is_unset()))
    return;
  Marks &marks = side_marks[k][b];
  // The created particles that changed sides, found by each thread in its own range.
  thread_candidates.resize(nthreads);
  for (auto &found : thread_candidates)
    found.clear();
  // A mark holds the side a particle was last known on, 0 meaning not watched. A point exactly on
  // the plane counts as side +1.
  parallel_for(nthreads, size_t(0), beam[b].size(), [&](size_t thread, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      if (marks[i] != 0 && is_created(p[i], t, backward) &&
          (local_z(plane.frame, p[i].X, p[i].Y, p[i].Z) >= 0.0 ? 1 : -1) != marks[i])
        thread_candidates[thread].push_back(i);
  });
  crossing_candidates.clear();
  for (const auto &found : thread_candidates)
    crossing_candidates.insert(crossing_candidates.end(), found.begin(), found.end());
  CrossingList &list = at_planes[k][b];
  const int algorithm = refiner.get_algorithm_code();
  const size_t first = record_candidates(list, p, crossing_candidates, [&](size_t thread, size_t i, Particle &record) {
    const Crossing found = refine_onto_plane(p[i], cycle, plane.frame, algorithm, refiner.driver(thread),
                                             params[thread], record);
    if (found == Crossing::UNRESOLVED)
      marks[i] = 0;   // it cannot be followed there: no longer watched
    if (found != Crossing::RECORDED)
      return false;
    // The edges belong to the screen. A crossing outside them leaves the mark as it was, so the
    // particle stays watched.
    const bool within = std::fabs(record.x) <= half_width && std::fabs(record.y) <= half_height;
    // No time window applies here, since its centre is what this pass is finding.
    if (screen_t0_pass)
      return within;
    // The window's ends are included: with t0 = 100 and a half window of 5, a crossing at 105 is
    // kept and one at 106 is not.
    if (!(within && std::fabs(record.t - t0) <= half_window))
      return false;
    // Clearing the mark keeps the particle from being recorded twice at this plane.
    marks[i] = 0;
    return true;
  });
  if (screen_t0_pass) {
    // The first crossing in particle order gives the screen its reference time; the
    // pass records nothing.
    if (list.size() > first)
      plane.screen->set_t0(list.particle(first).t);
    list.truncate(first);
  }
}

void VolumeEngine::Run::build_outputs()
{
  const size_t nb = beam.size();
  const size_t n_tt = vol.tt_screens.size();
  // Both vectors get their full size before the threads start, so each task below assigns its own
  // element and nothing is reallocated.
  vol.beam_at_screens.assign(n_screen_elements, Beam());
  vol.beam_at_tt_screens.assign(n_tt, Beam());
  const auto lattice = vol.get_lattice();
  const double S0 = lattice ? vol.get_S("entrance") : 0.0;
  const double L = vol.get_length();
  // Every bunch of the run gives one output bunch, even with no records, so bunch indices agree
  // between the beams.
  auto beam_of = [nb](std::vector<CrossingList> &records, double S) {
    Beam out;
    for (size_t b = 0; b < nb; ++b)
      out.push_back(bunch_from_crossing_records(records[b], S));
    return out;
  };
  parallel_for(nthreads, size_t(0), 2 + planes.size(), [&](size_t, size_t k0, size_t k1) {
    for (size_t k = k0; k < k1; ++k) {
      // One index runs over both end planes and then `planes`, shifted by 2. With three tt-screens
      // and two screen elements, k = 2 to 4 are tt-screens, 5 and 6 screens, and monitors start at
      // 7. The tt-screens divide the length evenly: the first of three, k = 2, lies at S0 + L / 4.
      if (k == 0)
        vol.beam_at_s0 = beam_of(at_s0, S0);
      else if (k == 1)
        vol.beam_at_s1 = beam_of(at_s1, S0 + L);
      else if (k < 2 + n_tt)
        vol.beam_at_tt_screens[k - 2] = beam_of(at_planes[k - 2], S0 + L * double(k - 1) / double(n_tt + 1));
      else if (k < 2 + n_tt + n_screen_elements)
        vol.beam_at_screens[k - 2 - n_tt] = beam_of(at_planes[k - 2], S0 + planes[k - 2].frame.origin[2] / 1000.0);
      else {
        // This beam serves only to average the monitor's reading and is then dropped, so it gets
        // no real S.
        const Beam B = beam_of(at_planes[k - 2], std::numeric_limits<double>::quiet_NaN());
        const Particle mean = B.front().get_average_particle();
        auto *bpm = dynamic_cast<Bpm *>(vol.bpms[k - 2 - n_tt - n_screen_elements].element.get());
        // An entry whose element is not a Bpm gets no reading. Only the first bunch enters the
        // reading.
        if (bpm)
          bpm->set_reading_centre(mean.x, mean.y, mean.t, B.front().get_ngood());
      }
    }
  });
}

