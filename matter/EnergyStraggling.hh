#pragma once
// Energy straggling in a medium: per particle and step the random deviation dE [MeV] of
// the ionisation loss from its mean (the mean itself is StoppingPower's), returned as a
// force row -dE/path [MeV/m] along the momentum.  A loss beyond the kinetic energy gives a
// NaN row (the particle is lost).
//
// The distribution follows kappa = xi / T_max, xi = (K/2) Q^2 (Z/A) rho x / beta^2 and
// T_max the largest energy transfer to an electron in one collision:
//   - kappa < 0.01: Landau, cut at the lambda that keeps the mean (at most a bounded
//     number of draws; a particle that reaches the bound gets a NaN row); the cut leaves
//     e^(-beta^2) / (1 - beta^2/2) of Bohr's variance, 0.72-1.00, from kappa 1e-4 to 0.01.
//     Below 1e-4 the cut, a fit, falls short of the mean's: at kappa 1e-8 the mean is
//     0.14 xi low and the variance 0.65-0.87 of Bohr's;
//   - 0.01 <= kappa <= 10: Vavilov, the exact distribution of the collision spectrum cut at
//     T_max (mean and variance within 0.1 % of the spectrum's);
//   - kappa > 10: Gaussian of Bohr's variance 0.1569 (Z/A) rho x Q^2 gamma^2 (1 - beta^2/2)
//     [MeV^2, x in cm].  That is the spectrum's variance times (1 + 2 gamma m_e/M +
//     (m_e/M)^2) for a particle of mass M, so the variance jumps up by that factor where
//     kappa passes 10: 0.11 % for slow protons (0.35 % at 2 GeV), 0.03 % for alphas, 1 %
//     for muons.
// The Landau and Vavilov variables are measured from their mean over the loss spectrum
// cut at T_max, -beta^2 - ln(kappa) - (1 - Euler's gamma): the deviation has mean zero, and
// the most probable loss of mean plus deviation is the published
// xi (ln(2 m_e c^2 beta^2 gamma^2 / I) + ln(xi / I) + 0.2 - beta^2).
//
// The particles left alone, the random numbers and the Python forms are those of
// MultipleCoulombScattering (CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm)
// returns [forces, bunch]).
#include "element/CollectiveEffect.hh"
#include "matter/BlockRng.hh"
#include "matter/Material.hh"

#include <memory>
#include <string>

class EnergyStraggling : public CollectiveEffect {
public:
  // The medium from its constants (X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]; see
  // Material), by name, or as a Material.
  EnergyStraggling(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  explicit EnergyStraggling(const std::string &name);
  explicit EnergyStraggling(const Material &material);

#ifndef SWIG
  const Material &get_material() const { return material; }
  // The mean of the Landau variable lambda over the loss spectrum cut at T_max.
  static double mean_lambda(double beta2, double kappa);
  // A Landau variable below the cut that keeps the mean lambda_mean, drawn by rejection;
  // NaN when no draw of the bounded number falls below it.
  static double draw_landau(double lambda_mean, matter::BlockGenerator &g);
  static constexpr int max_landau_draws = 1000;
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
  matter::BlockSeeds seeds;

  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &F, const BUNCH &bunch, double step, const ParticleSelector &selector);
};
