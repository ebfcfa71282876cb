#pragma once
// The force of a static transverse multipole magnetic field, added to the element that
// carries the effect:
//   By + i Bx = sum over n of Bn[n] (x + i y)^n / n!  [T],  Bz = 0,
// so that the real part of Bn[n] is the n-th derivative of By along x on the axis (n = 0 a
// dipole in T, 1 a gradient in T/m, 2 in T/m^2, ...) and the imaginary parts are the skew
// components.  The coefficients are given and returned in T/m^n and kept in T/mm^n.
//
// This is a force, not a thin kick: the element applies the Lorentz force
// Q c (beta x B) [MeV/m] over each of its collective-effect steps, so the integrated kick
// grows with the length over which the effect acts (a gradient G over a length L focuses
// as a thin lens of focal length B rho / (G L)).  The velocity of a particle tracked along
// S always points forward in z (|Pc| is used).  Unselected particles get zero rows; no
// random numbers, no added particles.
//
// From Python: CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm) returns
// [forces, bunch]; the class's own compute_force takes a force matrix to fill, which a
// script cannot make.
#include "element/CollectiveEffect.hh"

#include <complex>
#include <memory>
#include <vector>

class MultipoleKick : public CollectiveEffect {
public:
  // A coefficient that is not finite is refused: an error line, then HLV::ConstructionFailure
  // from the constructor; an error line and no change from set_Bn.
  explicit MultipoleKick(const std::vector<std::complex<double>> &Bn = {});
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<MultipoleKick>(*this); }

  // Coefficient n in T/m^n (an empty list is no field).
  void set_Bn(const std::vector<std::complex<double>> &Bn);
  std::vector<std::complex<double>> get_Bn() const;

#ifndef SWIG
  using CollectiveEffect::compute_force;
#endif
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector) override;

private:
  std::vector<std::complex<double>> Bn;   // T/mm^n

  template <class Bunch>
  Bunch compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector) const;
};
