#pragma once
// Incoherent synchrotron radiation: the radiation reaction of every charged, massive
// particle in the electromagnetic field of the element that carries the effect.
//
// The radiated power is Larmor's, P = (2/3) r_c gamma^2 (|F|^2 - (F.beta)^2) / m for the
// Lorentz force F [MeV/m] the particle feels (r_c = Q^2 e^2 / (4 pi eps0 m)); the force
// row opposes the velocity with F.v = -P c.  The loss is either its mean (deterministic,
// the default) or drawn (stochastic): photons are emitted at a Poisson rate of mean
// (5 / (2 sqrt 3)) alpha gamma per radian of bending, each with the energy x eps_c,
// eps_c = (3/2) hbar c gamma^3 / rho, x drawn from the synchrotron spectrum
// (matter/SynchrotronSpectrum.hh).  The mean loss of a step stays the classical one, and
// the energy spread a step adds grows with its length alone, so that quantum excitation
// does not depend on how finely a beam line is cut into steps.  Particles whose id is 0
// or negative always lose the mean.
//
// With photon output on, the photons a particle emits over one step leave as one
// massless, neutral particle carrying their summed energy along the emitter's direction
// (a step short enough to expect less than one photon gives single photons); nothing
// leaves when nothing was radiated.  They are returned in the bunch compute_force returns.
//
// Spin-tracked particles (anomalous moment not NaN) polarize towards the Sokolov-Ternov
// equilibrium, -8/(5 sqrt 3) along beta x F_perp (antiparallel to B for electrons, parallel
// for positrons), with the time constant tau_ST, 1/tau_ST = (5 sqrt 3 / 8) r_c lambda_C c
// gamma^5 / rho^3.  compute_force only reads its bunch: the spins are turned by
// after_kick, which the tracking run calls on the bunch it kicked.
//
// Units: forces MeV/m, steps dS_mm [mm] along S and dt_mm [mm/c] in time, photon momenta
// MeV/c.  The field is read from the owning element at each particle (x, y, S_mm, t) along
// S and (X, Y, Z, t) in time; without an element, or when it is gone, compute_force throws
// std::logic_error (RuntimeError in Python).  A particle at rest gets a zero row; a NaN
// field gives a NaN row, which marks the particle lost.
//
// From Python: CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm) returns
// [forces, photons]; the class's own compute_force takes a force matrix to fill, which a
// script cannot make.
#include "core/EffectRng.hh"
#include "core/StaticVector.hh"
#include "element/CollectiveEffect.hh"

#include <cstdint>
#include <memory>
#include <vector>

class IncoherentSynchrotronRadiation : public CollectiveEffect {
public:
  explicit IncoherentSynchrotronRadiation(bool stochastic = false, bool emit_photons = false);
  std::shared_ptr<CollectiveEffect> clone() const override;

#ifndef SWIG
  using CollectiveEffect::compute_force;
#endif
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector) override;

#ifndef SWIG
  // The Sokolov-Ternov build-up over the kick just applied.
  void after_kick(Bunch6d &bunch, double S_mm, double dS_mm, const ParticleSelector &selector) override;
  void after_kick(Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector) override;
#endif

private:
  int32_t stochastic;
  bool emit_photons;
  EffectRng rng;
  std::vector<std::vector<Particle>> photons_along_S;    // per chunk, reused
  std::vector<std::vector<ParticleT>> photons_in_time;   // per chunk, reused

  template <class Bunch>
  Bunch compute_force_(MatrixNd &F, const Bunch &bunch, double S_mm, double step, const ParticleSelector &selector);
  template <class Bunch>
  void after_kick_(Bunch &bunch, double S_mm, double step, const ParticleSelector &selector);
  std::vector<std::vector<Particle>> &photon_lists(const Bunch6d &) { return photons_along_S; }
  std::vector<std::vector<ParticleT>> &photon_lists(const Bunch6dT &) { return photons_in_time; }
};

// The Sokolov-Ternov step of a particle of mass m [MeV], charge Q [e] and Lorentz factor
// gamma moving with beta [c] under the force F [MeV/m], over the path time c dt = L [mm]:
// the spin's part along n = beta x F_perp relaxes as exp(-x) towards -8/(5 sqrt 3), the
// rest decays as exp(-x/2), x = L / (c tau_ST).  Nothing moves without a direction (beta
// = 0), a force across it or a length; the spin is returned as it was then.
StaticVector<3> sokolov_ternov_step(const StaticVector<3> &spin, const StaticVector<3> &beta,
                                    const StaticVector<3> &F, double gamma, double mass, double Q, double L_mm);
