#include "element/Element.hh"

#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/TransportTable.hh"

#include <algorithm>

// Whole-element tracking without kicks or samples: every alive particle moves from the
// entrance to the exit in one call of track0, then the exit aperture is checked.
TransportTable Element::track_beam(Beam &beam, bool backward)
{
  TransportTable table;
  const int N = std::max({nsteps, cfx_nsteps, sc_nsteps, tt_nsteps, 1});
  const double L = get_length();
  const size_t nthreads = HLV::number_of_threads;
  try {
    track0_initialize(beam, backward);
    for (auto &bunch : beam) {
      auto &particles = bunch.get_particles();
      parallel_for(nthreads, size_t(0), particles.size(), [&](size_t thread, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; ++i)
          if (particles[i].is_valid())
            track0(particles[i], backward ? N : 0, backward ? 0 : N, N, thread);
      });
      bunch.S += backward ? -L : L;
    }
    track0_finalize(beam, backward);
    const double S_exit = backward ? 0.0 : L;
    for (auto &bunch : beam) {
      auto &particles = bunch.get_particles();
      parallel_for(nthreads, size_t(0), particles.size(), [&](size_t, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; ++i)
          if (particles[i].is_valid() && !aperture.contains(particles[i].x, particles[i].y))
            particles[i].lost_at(S_exit);
      });
    }
  } catch (...) {
    throw HLV::EXCEPTION_INVALID;
  }
  return table;
}
