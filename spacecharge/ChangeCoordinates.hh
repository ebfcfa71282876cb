#pragma once
// The selected particles of a bunch at one common time, seen from an inertial frame that
// moves with velocity beta [c]: positions [mm] and velocities [c], one entry per particle
// stored in the bunch.  Only the entries of selected particles are written; the others
// keep what an earlier call left (entries added by growth are zero).
//
// A Bunch6d is first carried along each particle's straight line to the N-weighted mean
// time of its alive particles (its longitudinal coordinate starts at 0 at its own time t);
// a Bunch6dT is already at one time.  A coasting bunch (coasting length L != 0) has its
// longitudinal coordinate wrapped into [-L/2, L/2).  The moving frame's positions are the
// lab positions dilated by gamma along the motion (the common drift of the frame origin is
// left out); velocities are composed relativistically with -beta.
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "beam/ParticleSelector.hh"
#include "core/Lorentz.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "core/StaticVector.hh"
#include "core/ParallelBlocks.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

class ChangeCoordinates {
public:
  // The change of one particle's lab position r [mm] and velocity u [c] at the common
  // time into the frame moving with beta, for a coasting length L (0: none).
  class Boost {
  public:
    Boost(const StaticVector<3> &beta, double L);
    void operator()(StaticVector<3> r, const StaticVector<3> &u, StaticVector<3> &position,
                    StaticVector<3> &velocity) const;

  private:
    StaticVector<3> beta, n;
    double b2, gamma, L;
    // HLV::relativistic_velocity_addition(-beta, u) with its terms that depend on beta
    // alone taken once: the same operations on the same values, so the same bits.
    StaticVector<3> minus_beta;
    double root, b2_root;
  };

  struct Identity {
    template <typename P>
    const P &operator()(const P &p) const { return p; }
  };

  std::vector<StaticVector<3>> positions;   // mm, in the moving frame
  std::vector<StaticVector<3>> betas;       // c, in the moving frame

  // The velocity of a frame that moves with beta: beta itself, or when a bunch so fast that
  // its mean velocity rounds to the speed of light (gamma beyond some 10^8) gives a beta
  // of length 1 or more, the fastest velocity of its direction with a finite gamma.  In
  // the frame of either, such a bunch's forces are far below a double's resolution of the
  // fields they are the difference of.
  static StaticVector<3> frame_velocity(const StaticVector<3> &beta);

  // Whether a particle's position, momentum, mass, charge and population are finite: the
  // engines give the others a NaN row (the kick marks them lost) and leave them out.
  static bool finite_particle(const Particle &p);
  static bool finite_particle(const ParticleT &p);

  void change_reference_frame(const Bunch6d &bunch, const StaticVector<3> &beta, const ParticleSelector &selector);
  void change_reference_frame(const Bunch6dT &bunch, const StaticVector<3> &beta, const ParticleSelector &selector);

  // The general form: `transform(particle)` gives the particle whose coordinates are used
  // (the selector is asked about the particle itself).
  template <typename Bunch, typename Transform>
  void change_reference_frame(const Bunch &bunch, const StaticVector<3> &beta, const ParticleSelector &selector,
                              Transform transform);
  // The selection made beforehand, one flag per particle (non-zero: selected), so that a
  // caller that has already asked its selector does not ask it again.
  template <typename Bunch, typename Transform = Identity>
  void change_reference_frame(const Bunch &bunch, const StaticVector<3> &beta, const std::vector<uint8_t> &selected,
                              Transform transform = Transform());

private:
  template <typename Bunch, typename Accept, typename Transform>
  void change_frame(const Bunch &bunch, const StaticVector<3> &beta, Accept accept, Transform transform);

  static void lab_coordinates(const Particle &p, double t_ref, StaticVector<3> &r, StaticVector<3> &u);
  static void lab_coordinates(const ParticleT &p, double, StaticVector<3> &r, StaticVector<3> &u);
  // A particle without a finite time or population is passed over (it cannot be placed).
  static double common_time(const Bunch6d &bunch);
  static double common_time(const Bunch6dT &) { return 0.0; }
};

// Zero times a finite number is zero, times an infinity or a NaN a NaN: one test for all.
inline bool ChangeCoordinates::finite_particle(const Particle &p)
{
  return 0.0 * p.x + 0.0 * p.y + 0.0 * p.t + 0.0 * p.xp + 0.0 * p.yp + 0.0 * p.Pc + 0.0 * p.mass + 0.0 * p.Q +
           0.0 * p.N ==
         0.0;
}

inline bool ChangeCoordinates::finite_particle(const ParticleT &p)
{
  return 0.0 * p.X + 0.0 * p.Y + 0.0 * p.Z + 0.0 * p.Px + 0.0 * p.Py + 0.0 * p.Pz + 0.0 * p.mass + 0.0 * p.Q +
           0.0 * p.N ==
         0.0;
}

inline void ChangeCoordinates::lab_coordinates(const Particle &p, double t_ref, StaticVector<3> &r,
                                               StaticVector<3> &u)
{
  const double E = hypot2(p.mass, p.Pc);
  const double k = std::fabs(p.Pc) / (E * hypot3(p.xp, p.yp, 1000.0));
  u = StaticVector<3>(k * p.xp, k * p.yp, 1000.0 * k);
  const double dt = t_ref - p.t;
  r = StaticVector<3>(p.x + u[0] * dt, p.y + u[1] * dt, u[2] * dt);
}

inline void ChangeCoordinates::lab_coordinates(const ParticleT &p, double, StaticVector<3> &r, StaticVector<3> &u)
{
  u = p.get_Vx_Vy_Vz();
  r = StaticVector<3>(p.X, p.Y, p.Z);
}

inline StaticVector<3> ChangeCoordinates::frame_velocity(const StaticVector<3> &beta)
{
  if (!(dot(beta, beta) >= 1.0))   // NaN left as it is
    return beta;
  const StaticVector<3> n = beta / norm(beta);
  double speed = 1.0;
  StaticVector<3> v;
  do {
    speed = std::nextafter(speed, 0.0);
    v = speed * n;
  } while (!(1.0 - dot(v, v) > 0.0));
  return v;
}

inline ChangeCoordinates::Boost::Boost(const StaticVector<3> &beta_, double L_)
  : beta(beta_), b2(dot(beta_, beta_)), gamma(1.0 / std::sqrt(1.0 - b2)), L(L_)
{
  n = gamma > 1.0 ? beta / norm(beta) : StaticVector<3>();
  minus_beta = -beta;
  root = std::sqrt(1.0 - dot(minus_beta, minus_beta));
  b2_root = dot(minus_beta, minus_beta) * root;
}

inline void ChangeCoordinates::Boost::operator()(StaticVector<3> r, const StaticVector<3> &u,
                                                 StaticVector<3> &position, StaticVector<3> &velocity) const
{
  if (L != 0.0) {
    double z = std::fmod(r[2] + L / 2, L);
    if (z < 0.0)
      z += L;
    r[2] = z - L / 2;
  }
  position = r + ((gamma - 1.0) * dot(n, r)) * n;
  if (b2 == 0.0) {
    velocity = u;
    return;
  }
  const StaticVector<3> &w = minus_beta;
  const double w2 = dot(w, w), d = dot(w, u);
  const double h = (1.0 - root) * d + w2, D = w2 * d + w2;
  for (int i = 0; i < 3; ++i)
    velocity[i] = (h * w[i] + b2_root * u[i]) / D;
}

template <typename Bunch, typename Transform>
void ChangeCoordinates::change_reference_frame(const Bunch &bunch, const StaticVector<3> &beta,
                                               const ParticleSelector &selector, Transform transform)
{
  const SelectorCall selected(selector);
  const auto &particles = bunch.get_particles();
  change_frame(bunch, beta, [&](size_t i) { return selected(particles[i]); }, transform);
}

template <typename Bunch, typename Transform>
void ChangeCoordinates::change_reference_frame(const Bunch &bunch, const StaticVector<3> &beta,
                                               const std::vector<uint8_t> &selected, Transform transform)
{
  change_frame(bunch, beta, [&](size_t i) { return selected[i] != 0; }, transform);
}

template <typename Bunch, typename Accept, typename Transform>
void ChangeCoordinates::change_frame(const Bunch &bunch, const StaticVector<3> &beta, Accept accept,
                                     Transform transform)
{
  const Boost boost(beta, bunch.coasting());
  const double t_ref = common_time(bunch);
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  positions.resize(N);
  betas.resize(N);
  constexpr size_t block = 1024;
  parallel_blocks(HLV::number_of_threads, (N + block - 1) / block, [&](size_t, size_t b) {
    for (size_t i = b * block; i < std::min(N, (b + 1) * block); ++i) {
      if (!accept(i))
        continue;
      StaticVector<3> r, u;
      lab_coordinates(transform(particles[i]), t_ref, r, u);
      boost(r, u, positions[i], betas[i]);
    }
  });
}
