#pragma once
// The wakes that the other bunches of a train leave on a bunch: each source bunch acts as
// one point charge at its centroid (the unweighted means of the selected particles, its
// charge the mean Q times the population, in pC) on every selected particle that arrives
// strictly after that centroid, at s = (t_centroid - t) / 1000 m.  Sources whose centroid
// the selector rejects, or whose charge is 0, add nothing.  No binning, no transform.
// Particles that are not finite take no part (a source's centroid is that of its finite
// particles); a selected one gets a NaN row.
#include "beam/Beam.hh"
#include "core/Constants.hh"
#include "core/MatrixNd.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/Interruption.hh"
#include "wakefields/BunchBins.hh"

#include <limits>
#include <valarray>
#include <vector>

struct BunchCentroid {
  double x, y, t;   // mm, mm, mm/c
  double q;         // pC
  bool used;
};

inline std::vector<BunchCentroid> bunch_centroids(const Beam &beam, const ParticleSelector &any_selector)
{
  const FiniteSelector selector(any_selector);
  std::vector<BunchCentroid> centroids;
  centroids.reserve(beam.size());
  for (const Bunch6d &bunch : beam) {
    const Particle c = bunch.get_average_particle(selector);
    const double q = c.Q * bunch.get_population(selector) / HLV::pC;
    centroids.push_back({c.x, c.y, c.t, q, selector(c) && q != 0.0});
  }
  return centroids;
}

// Adds the centroid wakes to F[b] of every bunch b (F[b] already N_b x 3).  wx(s), wy(s)
// [V/pC/m/mm] and wl(s) [V/pC/m] are the effect's wake functions; longitudinal = false
// leaves Fz alone.  Contributions to a particle are added in increasing source index.
template <typename WX, typename WY, typename WL>
void add_centroid_wakes(std::valarray<MatrixNd> &F, const Beam &beam, const std::vector<BunchCentroid> &centroids,
                        const ParticleSelector &selector, bool longitudinal, const WX &wx, const WY &wy,
                        const WL &wl)
{
  const SelectorCall selected(selector);
  for (size_t b = 0; b < beam.size(); ++b) {
    // A long train takes seconds: Ctrl-C is heard between its bunches.
    HLV::check_for_interruption();
    const auto &particles = beam[b].get_particles();
    double *rows = F[b].data();
    parallel_for(HLV::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) {
        const Particle &p = particles[i];
        if (!selected(p))
          continue;
        double *row = rows + 3 * i;
        if (!finite_particle(p)) {
          row[0] = row[1] = row[2] = std::numeric_limits<double>::quiet_NaN();
          continue;
        }
        for (size_t j = 0; j < centroids.size(); ++j) {
          const BunchCentroid &c = centroids[j];
          if (j == b || !c.used || !(p.t > c.t))
            continue;
          const double s = (c.t - p.t) / 1000.0, minus_Qq = -p.Q * c.q * 1e-6;
          row[0] += minus_Qq * c.x * wx(s);
          row[1] += minus_Qq * c.y * wy(s);
          if (longitudinal)
            row[2] += minus_Qq * wl(s);
        }
      }
    });
  }
}
