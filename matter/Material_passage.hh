#pragma once
// What the matter effects read of one particle crossing a medium over one step, alike for
// both bunch kinds, and the common rules of their per-particle loops.  Inline: it runs once
// per particle per step inside the effects' parallel loops.
#include "beam/Particle.hh"
#include "beam/ParticleSelector.hh"
#include "beam/ParticleT.hh"
#include "matter/Absorber.hh"
#include "matter/BlockRng.hh"
#include "core/ParallelBlocks.hh"
#include "core/Settings.hh"
#include "core/MatrixNd.hh"
#include "core/StaticVector.hh"
#include "element/InterruptibleBlocks.hh"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <typeinfo>

namespace matter {

struct Passage {
  double P;               // MeV/c, the momentum's magnitude
  double E;               // MeV, total energy
  double beta;            // the velocity's magnitude [c]
  StaticVector<3> dir;    // unit vector of the momentum
  double path;            // m, travelled over the step
  double tau;             // m, flight time of the step (c dt): path / beta
  double per_axial;       // path per unit of the element's axis (|P| / |Pz|), at least 1
};

// A Particle over dS_mm along S: the path follows the slopes, |(xp, yp, 1000)| dS / 1e6 [m],
// and the momentum takes the sign of Pc (a negative Pc points against the slopes).
inline Passage passage(const Particle &p, double dS_mm)
{
  Passage s;
  const double v = slope_norm(p.xp, p.yp);
  const double k = (p.Pc < 0.0 ? -1.0 : 1.0) / v;
  s.P = std::fabs(p.Pc);
  s.E = hypot2(p.mass, p.Pc);
  s.beta = s.P / s.E;
  s.dir = StaticVector<3>(k * p.xp, k * p.yp, k * 1000.0);
  s.path = v * dS_mm / 1e6;
  s.tau = s.path / s.beta;
  s.per_axial = v / 1000.0;
  return s;
}

// A ParticleT over dt_mm of time: the path is beta dt / 1000 [m].
inline Passage passage(const ParticleT &p, double dt_mm)
{
  Passage s;
  s.P = hypot3(p.Px, p.Py, p.Pz);
  s.E = p.get_total_energy();
  s.beta = s.P / s.E;
  s.dir = s.P > 0.0 ? StaticVector<3>(p.Px / s.P, p.Py / s.P, p.Pz / s.P) : StaticVector<3>(0.0, 0.0, 1.0);
  s.path = s.beta * dt_mm / 1000.0;
  s.tau = dt_mm / 1000.0;
  s.per_axial = s.P / std::fabs(p.Pz);
  return s;
}

// The vector (a, b, c) of the frame whose z axis is the unit vector d, in the laboratory:
// turned by the shortest arc from z onto d (d = z leaves it as it is; d = -z turns it by pi
// about x).
inline void turn_onto(const StaticVector<3> &d, double a, double b, double c, double *out)
{
  const double one_plus_dz = 1.0 + d[2];
  if (!(one_plus_dz > 1e-300)) {
    out[0] = a, out[1] = -b, out[2] = -c;
    return;
  }
  // R v = dz v + k x v + k (k . v) / (1 + dz), with k = z x d = (-dy, dx, 0).
  const double kx = -d[1], ky = d[0];
  const double kv = (kx * a + ky * b) / one_plus_dz;
  out[0] = d[2] * a + ky * c + kx * kv;
  out[1] = d[2] * b - kx * c + ky * kv;
  out[2] = d[2] * c + (kx * b - ky * a);
}

// The selector of an effect's call as its loop asks it: the default alive test and an
// absorber's own shape are answered inline, without a virtual call per particle; any other
// selector (a subclass of the shape's too) through its own tests.
class MatterSelector {
public:
  explicit MatterSelector(const ParticleSelector &s)
    : call(s), shape(typeid(s) == typeid(Absorber::ParticleSelector_shape)
                       ? static_cast<const Absorber::ParticleSelector_shape *>(&s)
                       : nullptr)
  {
  }

  template <class P>
  bool operator()(const P &p) const
  {
    return shape ? shape->Absorber::ParticleSelector_shape::operator()(p) : call(p);
  }

private:
  SelectorCall call;
  const Absorber::ParticleSelector_shape *shape;
};

// The particles a random matter effect (scattering, straggling) acts on: selected, with a
// mass and a charge.  A particle of negative id is a reference particle that follows the
// mean path: it takes the mean energy loss only, and neither scattering nor straggling
// (ids of the bunches the library builds start at 0, so no ordinary particle is one).
template <class P>
inline bool takes_random_part(const P &p, const MatterSelector &selected)
{
  return selected(p) && p.mass != 0.0 && p.Q != 0.0 && p.get_id() >= 0;
}

inline void set_row(MatrixNd &F, size_t i, double fx, double fy, double fz)
{
  double *row = F.data() + 3 * i;
  row[0] = fx, row[1] = fy, row[2] = fz;
}
inline void set_nan_row(MatrixNd &F, size_t i)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  set_row(F, i, nan, nan, nan);
}

// F sized N x 3 (storage kept at equal size), its rows left for the caller to write.
inline void size_forces(MatrixNd &F, size_t n)
{
  if (F.rows() != Eigen::Index(n) || F.cols() != 3)
    F.resize(Eigen::Index(n), 3);
}

// F sized N x 3, all zero.
inline void zero_forces(MatrixNd &F, size_t n)
{
  size_forces(F, n);
  F.setZero();
}

// The thread count of an effect's call: read once, 0 read as 1.
inline size_t effect_threads() { return std::max<size_t>(HLV::number_of_threads, 1); }

// The rows of F (N x 3) for the particles of the bunch, in the blocks of BlockSeeds taken
// by the threads as they come free: zero, but for the particles `takes` accepts, whose
// rows the block's row writer sets.  block_rows(b) makes the writer of block b, a callable
// (i, particle) holding what the block keeps for itself (its generator, an interpolation
// accelerator).  A row depends only on its block, not on the thread that wrote it.
template <class BUNCH, class Takes, class BlockRows>
void fill_rows(MatrixNd &F, const BUNCH &bunch, size_t nthreads, const Takes &takes, const BlockRows &block_rows)
{
  const size_t n = bunch.size(), size = BlockSeeds::block_size;
  size_forces(F, n);
  const auto *particles = bunch.get_particles().data();
  parallel_blocks(nthreads, BlockSeeds::blocks(n), [&](size_t, size_t b) {
    auto row = block_rows(b);
    for (size_t i = b * size, end = std::min(n, i + size); i < end; ++i) {
      set_row(F, i, 0.0, 0.0, 0.0);
      if (takes(particles[i]))
        row(i, particles[i]);
    }
  });
}

// fill_rows in two passes over batches of each block: work.start(p, started) for each
// particle `takes` accepts (writes what the particle's row needs from its passage, the
// costly functions among it, into its record of type Work::Started), then work.finish(i,
// p, started) in particle order.  Short independent computations in each pass, which the
// processor overlaps from particle to particle, where one long chain per particle would
// keep it waiting.  The record is written where it stays: one returned by value went
// through the stack, where the copy read it back in pieces other than those written and
// waited for each store to complete.  block_work(b) makes the work of block b (holding
// what the block keeps for itself: its generator, an accelerator).
//
// A particle's row may take thousands of sub-steps (a long step through matter), so the
// call stops on Ctrl-C: the calling thread asks for an interruption after each batch it
// ends, and once one has come no thread starts another batch; the interruption
// (TrackingInterrupted) reaches the caller after every thread has ended, with F's rows
// partly written.
template <class BUNCH, class Takes, class BlockWork>
void fill_rows_in_two_passes(MatrixNd &F, const BUNCH &bunch, size_t nthreads, const Takes &takes,
                             const BlockWork &block_work)
{
  const size_t n = bunch.size(), size = BlockSeeds::block_size;
  size_forces(F, n);
  const auto *particles = bunch.get_particles().data();
  InterruptionGate gate;
  parallel_blocks(nthreads, BlockSeeds::blocks(n), [&](size_t thread, size_t b) {
    auto work = block_work(b);
    constexpr size_t batch = 32;
    std::array<typename decltype(work)::Started, batch> started;
    std::array<bool, batch> taken;
    const size_t end = std::min(n, (b + 1) * size);
    for (size_t first = b * size; first < end && !gate.closed(); first += batch) {
      const size_t count = std::min(batch, end - first);
      for (size_t k = 0; k < count; ++k) {
        set_row(F, first + k, 0.0, 0.0, 0.0);
        taken[k] = takes(particles[first + k]);
        if (taken[k])
          work.start(particles[first + k], started[k]);
      }
      for (size_t k = 0; k < count; ++k)
        if (taken[k])
          work.finish(first + k, particles[first + k], started[k]);
      gate.ask(thread);
    }
  });
}

} // namespace matter
