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

constexpr double INF = std::numeric_limits<double>::infinity();

} // namespace

void VolumeEngine::Run::record_plane_crossings(size_t b, double t_start, double h)
{
  Bunch6dT &bunch = beam[b];
  const double t = time();
  // The particles the motion found beyond a plane, in index order.
  const Marks &beyond = beyond_planes[b];
  crossing_candidates.clear();
  for (size_t i = 0; i < beyond.size(); ++i)
    if (beyond[i] != 0)
      crossing_candidates.push_back(i);
  if (crossing_candidates.empty())
    return;
  for (size_t i = 0; i < nthreads; ++i) {
    thread_s0[i].clear();
    thread_s1[i].clear();
  }
  Marks &marks = plane_marks[b];
  const int algorithm = refiner.get_algorithm_code();
  parallel_for(nthreads, size_t(0), crossing_candidates.size(), [&](size_t thread, size_t k0, size_t k1) {
    const ParticleT *p = bunch.get_particles().data();
    for (size_t k = k0; k < k1; ++k) {
      const size_t i = crossing_candidates[k];
      const int8_t mark = beyond[i];
      Particle record;
      if (!refine_onto_plane(p[i], t, t_start, mark > 0 ? vol.s1 : vol.s0, h, algorithm, refiner.driver(thread),
                             params[thread], record))
        continue;   // no motion across the plane: not crossed
      marks[i] = mark;
      (mark > 0 ? thread_s1 : thread_s0)[thread].push_back(CrossingRecord{i, record});
    }
  });
  for (size_t i = 0; i < nthreads; ++i) {
    at_s0[b].insert(at_s0[b].end(), thread_s0[i].begin(), thread_s0[i].end());
    at_s1[b].insert(at_s1[b].end(), thread_s1[i].begin(), thread_s1[i].end());
  }
}

void VolumeEngine::Run::record_screen_crossings(size_t k, size_t b, double t_start, double h)
{
  Bunch6dT &bunch = beam[b];
  const double t = time();
  const Volume::SCREEN &plane = planes[k];
  const Screen *screen = plane.screen;
  const double half_width = screen ? 500.0 * screen->get_width() : INF;
  const double half_height = screen ? 500.0 * screen->get_height() : INF;
  const double half_window = screen ? screen->get_half_time_window() : INF;
  const double t0 = screen ? screen->get_t0() : 0.0;
  if (screen_t0_pass && !(screen && screen->t0_is_unset()))
    return;
  for (auto &list : thread_plane)
    list.clear();
  Marks &marks = side_marks[k][b];
  const int algorithm = refiner.get_algorithm_code();
  parallel_for(nthreads, size_t(0), bunch.size(), [&](size_t thread, size_t i0, size_t i1) {
    const ParticleT *p = bunch.get_particles().data();
    for (size_t i = i0; i < i1; ++i) {
      if (marks[i] == 0 || !is_created(p[i], t, backward))
        continue;
      const int8_t side = local_z(plane.frame, p[i].X, p[i].Y, p[i].Z) >= 0.0 ? 1 : -1;
      if (side == marks[i])
        continue;
      Particle record;
      if (!refine_onto_plane(p[i], t, t_start, plane.frame, h, algorithm, refiner.driver(thread), params[thread],
                             record))
        continue;
      const bool within = std::fabs(record.x) <= half_width && std::fabs(record.y) <= half_height;
      if (screen_t0_pass) {
        if (within)
          thread_plane[thread].push_back(CrossingRecord{i, record});
        continue;
      }
      if (!(within && std::fabs(record.t - t0) <= half_window))
        continue;
      marks[i] = 0;
      thread_plane[thread].push_back(CrossingRecord{i, record});
    }
  });
  if (screen_t0_pass) {
    // The first crossing in particle order gives the screen its reference time.
    for (const auto &list : thread_plane)
      if (!list.empty()) {
        plane.screen->set_t0(list.front().particle.t);
        break;
      }
    return;
  }
  for (const auto &list : thread_plane)
    at_planes[k][b].insert(at_planes[k][b].end(), list.begin(), list.end());
}

void VolumeEngine::Run::build_outputs()
{
  const size_t nb = beam.size();
  const size_t n_tt = vol.tt_screens.size();
  vol.beam_at_screens.assign(n_screen_elements, Beam());
  vol.beam_at_tt_screens.assign(n_tt, Beam());
  const auto lattice = vol.get_lattice();
  const double S0 = lattice ? vol.get_S("entrance") : 0.0;
  const double L = vol.get_length();
  auto beam_of = [nb](std::vector<CrossingList> &records, double S) {
    Beam out;
    for (size_t b = 0; b < nb; ++b)
      out.push_back(bunch_from_crossing_records(records[b], S));
    return out;
  };
  parallel_for(nthreads, size_t(0), 2 + planes.size(), [&](size_t, size_t k0, size_t k1) {
    for (size_t k = k0; k < k1; ++k) {
      if (k == 0)
        vol.beam_at_s0 = beam_of(at_s0, S0);
      else if (k == 1)
        vol.beam_at_s1 = beam_of(at_s1, S0 + L);
      else if (k < 2 + n_tt)
        vol.beam_at_tt_screens[k - 2] = beam_of(at_planes[k - 2], S0 + L * double(k - 1) / double(n_tt + 1));
      else if (k < 2 + n_tt + n_screen_elements)
        vol.beam_at_screens[k - 2 - n_tt] = beam_of(at_planes[k - 2], S0 + planes[k - 2].frame.origin[2] / 1000.0);
      else {
        const Beam B = beam_of(at_planes[k - 2], std::numeric_limits<double>::quiet_NaN());
        const Particle mean = B.front().get_average_particle();
        auto *bpm = dynamic_cast<Bpm *>(vol.bpms[k - 2 - n_tt - n_screen_elements].element.get());
        if (bpm)
          bpm->set_reading_centre(mean.x, mean.y, mean.t);
      }
    }
  });
}

