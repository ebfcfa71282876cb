#pragma once
// The mean energy loss of charged particles in a medium, as a force row f dir [MeV/m]
// opposite to the momentum (f < 0): the random fluctuation about it is EnergyStraggling's.
// The loss rate follows the particle and the medium:
//   - Electrons and positrons (mass within 0.1 % of m_e) in water or air with a kinetic
//     energy from 0.01 to 1000 MeV (both ends included): the tabulated total (collision and
//     radiative) mass stopping power of electrons, interpolated by monotone (Steffen) cubic
//     splines.  The radiative part is applied as a smooth mean force like the rest.
//     Positrons take the electrons' tables: by the positron form below they lose 10 % more
//     at 10 keV and 2-3 % less from 1 to 10 MeV, and their loss jumps by 9-10 % where it
//     leaves the tables at 10 keV.
//   - Electrons and positrons elsewhere (other energies, other media): the collision loss of
//     the electron (or positron) form of the Bethe formula, with the density effect in its
//     high-energy form 2 ln(hbar omega_p / I) + 2 ln(beta gamma) - 1, plus the radiative
//     loss K / X0 (X0 the medium's radiation length; the form of high energies, which
//     overstates the small radiative loss of slow electrons).  It joins the water and air
//     tables within 4 % at 1 GeV and within 2 % at 10 keV.  The high-energy form of the
//     density effect leaves out its low-energy part: against Sternheimer's fit the
//     collision loss comes out up to 5 % too high in beryllium (at 1.6 MeV), 7.4 % in
//     titanium (4.2 MeV) and 9.4 % in tungsten (7.1 MeV), within 0.3 % from 10 MeV,
//     93 MeV and 280 MeV on.
//   - Every other particle: the Bethe formula without density-effect and shell
//     corrections, f = -100 rho K Q^2 (Z/A) / beta^2 (ln(2 m_e beta^2 gamma^2 T_max / I^2) / 2
//     - beta^2), K = 0.307075 MeV cm^2/mol: within 0.8 % of published proton stopping
//     powers from 20 MeV to 1 GeV in water and aluminium, above them where the density
//     effect it leaves out grows (aluminium: 0.8 % at 1 GeV, 2.5 % at 3 GeV, 6.6 % at
//     10 GeV; water: 8 % at 10 GeV).
// The row is the mean force over the step: the rate is integrated over the step (in
// sub-steps losing at most 5 % of the kinetic energy), and the force returned is the one
// whose application by the element over the step (along S: over the flight time of its
// constant acceleration; in time: over c dt) gives the integrated momentum change, so the
// energy a particle keeps does not depend on the number of steps.  A step of no length gets
// the rate itself.  A particle whose range ends inside the step gets a NaN row (the element
// marks it lost there): its range ends where its loss rate peaks (100 keV for protons in
// water, 2.3 I for electrons), below which the formulas no longer describe a particle
// slowing down.  Neutral and massless particles, and those the selector leaves out, get zero
// rows; so does every particle in a medium that is no matter.  Nothing is drawn at random.
// A step far past the range costs at most some 60 sub-steps per decade of kinetic energy
// lost: a few hundredths of a microsecond for protons below beta gamma 3, whose loss is cut
// short there, but some 45 sub-steps per decade above it (13 us per particle at 1e10 MeV)
// and down to the end of the range for electrons (6-30 us).  A long call stops on Ctrl-C
// (TrackingInterrupted).
//
// The splines are built once for the process and only read; each block of particles of a
// call keeps its own interpolation accelerator.  In Python, CollectiveEffect.compute_force(effect,
// bunch, S_mm, dS_mm) returns [forces, bunch]; sp.__assign__(other) takes other's medium
// and owning element (returns sp).
#include "element/CollectiveEffect.hh"
#include "matter/Material.hh"

#include <memory>
#include <string>

class StoppingPower : public CollectiveEffect {
public:
  // The medium from its constants (X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]; see
  // Material), by name, or as a Material.
  StoppingPower(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  explicit StoppingPower(const std::string &name);
  StoppingPower(const StoppingPower &source) = default;
  explicit StoppingPower(const Material &material);
  // Takes the medium and the owning element of `other`.
  StoppingPower &operator=(const StoppingPower &) = default;

#ifndef SWIG
  const Material &get_material() const { return material; }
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

  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &F, const BUNCH &bunch, double step, const ParticleSelector &selector);
};
