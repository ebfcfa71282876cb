#pragma once
// Multiple Coulomb scattering in a medium: per particle and step a random transverse
// momentum kick, returned as a force row (Fx, Fy, Fz) [MeV/m] that the element applies
// over the step.  The kick turns the momentum and keeps its magnitude; a kick that would
// need more transverse momentum than the particle has gives a NaN row (the particle is
// lost).
//
// Width of the kick (per projection, as a momentum sigma/beta [MeV/c] over the step):
//   - Wentzel (default): from the screened Coulomb cross-section of the nuclei and the
//     electrons, sigma^2 = (L_e/Z + Lambda) rho 0.6009 (m_e Z)^2 / A x / 2 times Q^2;
//     a mixture (air, water) takes its effective Z from its radiation length
//     (Material::effective_Z);
//   - Highland (disable_wentzel_model): sigma = 13.6 |Q| sqrt(x/X0) (1 + c ln(x_T Q^2 /
//     (X0 beta^2))) [MeV], c = 0.038 with enable_log_term, else 0.  The log is taken
//     with x_T, the whole thickness of the owning element along the particle's path
//     (its length times the path per unit of its axis), so that the total angle does not
//     depend on how many effect steps the element takes; unattached (or with an owner of
//     length 0) it takes the step's own path x.
// Shape: the Fruehwirth-Regler mixture of a Gaussian core and a single-scattering tail,
// its number of collisions from the step's thickness in g/cm^2 (default), or two
// independent Gaussian projections, the two values of one pair of the polar method
// (disable_fruehwirth_model).  With the Wentzel width and the core and tail, a Gaussian
// fitted to the central 98 % of the projected angles after 10 steps lies, against the
// Highland formula from 1e-3 to 10 X0, within -11 % and +9 % of it in water and air for
// 1 GeV/c electrons and protons of beta 0.5 and 3-12 % below it for 4 GeV/c alphas; up to
// 11 % wider in titanium, 17 % in tungsten, 14 % narrower in beryllium (16 % for alphas).
// The core and tail are drawn per step, so that width depends on the step count: 4 GeV/c
// alphas through 0.1 X0 of tungsten give 8 % above Highland in one step, 9 % in ten;
// 1 GeV/c electrons through 1 X0 of tungsten 11 % in one step, 10 % in ten, 11 % in a
// hundred.  The Highland width with Gaussian projections does not.
//
// Particles left alone (zero row): not selected, massless, neutral, of negative id (a
// reference particle, see matter/Material_passage.hh), at rest; all of them for a step that
// is not positive or a medium that is no matter.  One generator per block of particles,
// seeded from the global engine at every call (matter/BlockRng.hh): a call repeats bit for
// bit for a given seed, whatever the thread count.
//
// From Python, effect.compute_force(F, bunch, S_mm, dS_mm[, selector]) fills a MatrixNd
// that only the library makes; CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm)
// returns [forces, bunch] for any effect.
#include "element/CollectiveEffect.hh"
#include "matter/BlockRng.hh"
#include "matter/Material.hh"

#include <memory>
#include <string>

class MultipleCoulombScattering : public CollectiveEffect {
public:
  // The medium from its constants (X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]; see
  // Material), by name, or as a Material.
  MultipleCoulombScattering(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  explicit MultipleCoulombScattering(const std::string &name);
  explicit MultipleCoulombScattering(const Material &material);

  void enable_log_term() { log_term_coefficient = 0.038; }
  void disable_log_term() { log_term_coefficient = 0.0; }
  void enable_fruehwirth_model() { fruehwirth_model = true; }
  void disable_fruehwirth_model() { fruehwirth_model = false; }
  void enable_wentzel_model() { wentzel_model = true; }
  void disable_wentzel_model() { wentzel_model = false; }

#ifndef SWIG
  const Material &get_material() const { return material; }
  double get_log_term_coefficient() const { return log_term_coefficient; }
  bool get_fruehwirth_model() const { return fruehwirth_model; }
  bool get_wentzel_model() const { return wentzel_model; }
#endif

  std::shared_ptr<CollectiveEffect> clone() const override;

#ifndef SWIG   // the script forms stay CollectiveEffect's (CollectiveEffect.compute_force)
  using CollectiveEffect::compute_force;
#endif
  // dS_mm: the step along S [mm] (S_mm is not read).  Returns an empty bunch.
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  // dt_mm: the step as c dt [mm].  Returns an empty bunch.
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;

private:
  Material material;
  double log_term_coefficient = 0.0;
  bool fruehwirth_model = true;
  bool wentzel_model = true;
  matter::BlockSeeds seeds;

  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &F, const BUNCH &bunch, double step, const ParticleSelector &selector);
};
