#pragma once
// One laser photon meeting one charged particle: the total cross-section and one
// scattering event, both worked out in the particle's rest frame.  Below a rest-frame
// photon energy of a thousandth of the particle's rest energy the scattering is elastic
// Thomson scattering (dipole angular distribution, optionally linearly polarised);
// above it the Klein-Nishina formula gives the spectrum of the scattered photon, whose
// cumulative integral is inverted by GSL's Brent root finder.
//
// Units: energies and momenta in MeV and MeV/c, masses in MeV/c^2, charges in e,
// cross-sections in fm^2.  Four-vectors are (E, px, py, pz).
//
// Polarisation (NaN: unpolarised): in the Thomson regime P = cos(alpha) is the linear
// polarisation of the laser; in the Klein-Nishina regime P is the laser's circular
// polarisation (helicity, -1 to 1) and lambda_e the particle's mean helicity (-1/2 to
// 1/2), which add the helicity term 2 lambda_e P sigma_1 to the cross-section and to the
// spectrum.  A P outside [-1, 1] is read as unpolarised.
#include "core/EffectRng.hh"
#include "core/StaticVector.hh"

#include <gsl/gsl_roots.h>

// A four-momentum [MeV, MeV/c] and its invariant square s = E^2 - |p|^2 [MeV^2], carried
// beside it: the square recomputed from a large energy would lose most of its digits.
struct ComptonRecord {
  FourVector p;
  double s = 0.0;
};

// What one event leaves: the particle after it, and the scattered photon, both in the
// laboratory frame.  Particle before + laser photon = particle after + scattered photon.
struct ComptonEvent {
  ComptonRecord particle;
  ComptonRecord photon;
};

// The Brent root finder of one thread, made with it and freed with it; an event caps
// its iterations at max_iterations.
class ComptonSolver {
public:
  static constexpr int max_iterations = 1000;
  ComptonSolver();   // throws std::bad_alloc when GSL cannot make the solver
  ~ComptonSolver();
  ComptonSolver(ComptonSolver &&other) noexcept : solver(other.solver) { other.solver = nullptr; }
  ComptonSolver &operator=(ComptonSolver &&other) noexcept;
  ComptonSolver(const ComptonSolver &) = delete;
  ComptonSolver &operator=(const ComptonSolver &) = delete;
  gsl_root_fsolver *get() const { return solver; }

private:
  gsl_root_fsolver *solver;
};

// The total cross-section [fm^2] of a particle of rest mass `mass` [MeV/c^2] and charge
// Q [e], with four-momentum `particle`, for the laser photon k: (8 pi / 3) r^2 in the
// Thomson regime, r = Q^2 alpha hbar c / mass; the Klein-Nishina total (with the helicity
// term when P and lambda_e are both set) above it.
double compton_cross_section(const ComptonRecord &particle, const FourVector &k, double mass, double Q, double P,
                             double lambda_e);

// One scattering of the laser photon k on the particle, drawing from `rng` and solving
// with `solver` (both the calling thread's own).  Four-momentum is conserved exactly.
ComptonEvent compton_event(const ComptonRecord &particle, const FourVector &k, double mass, double Q, double P,
                           double lambda_e, EffectRng::Stream &rng, ComptonSolver &solver);
