#pragma once
// A block of matter in the beam line: a ConstantField of length L [m] (field-free unless its
// uniform fields are set) that carries a medium (Material) and the three matter effects
// built on it, multiple Coulomb scattering, energy straggling and stopping power, applied at
// its collective-effect steps (10 unless set_cfx_nsteps says otherwise).
//
// The absorber keeps its own copy of each effect and attaches a clone of each one switched
// on, first in its list of collective effects, in that order; switching an effect or a
// scattering model rebuilds these three entries only, so effects a script attached stay.
//
// The matter acts on the particles inside the absorber's transverse shape (set_shape),
// which is separate from its aperture: particles outside the shape cross as through a
// field-free element, while the aperture still marks particles lost as for any element.
// The absorber is visited as a plain element, and selected by the kind name "absorber"
// when a lattice or volume misaligns its elements.
#include "element/Aperture.hh"
#include "element/ConstantField.hh"
#include "matter/EnergyStraggling.hh"
#include "matter/Material.hh"
#include "matter/MultipleCoulombScattering.hh"
#include "matter/StoppingPower.hh"

#include <memory>
#include <string>
#include <vector>

class Absorber : public ConstantField {
public:
  // The particles inside the shape: alive, and inside the aperture (every particle when the
  // shape is none or a half size unset; the border is outside).
  class ParticleSelector_shape : public ParticleSelector {
  public:
    Aperture aperture;
    bool operator()(const Particle &p) const override { return p.is_valid() && aperture.contains(p.x, p.y); }
    bool operator()(const ParticleT &p) const override { return p.is_valid() && aperture.contains(p.X, p.Y); }
  };

  // Length L [m] and the medium from its constants (X0 [cm], Z, A [g/mol], density
  // [g/cm^3], I [eV]; see Material) or by name.  A negative or non-finite length is refused:
  // an error line, then HLV::ConstructionFailure with the same text.
  Absorber(double L = 0.0, double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  Absorber(double L, const std::string &name);
  Absorber(const Absorber &other);
  Absorber &operator=(const Absorber &) = delete;
  HLV_CONCRETE_ELEMENT(Absorber)

  // A negative or non-finite length writes an error line and changes nothing.
  void set_length(double L) override;

  void enable_multiple_coulomb_scattering() { switch_effect(mcs_enabled, true); }
  void disable_multiple_coulomb_scattering() { switch_effect(mcs_enabled, false); }
  void enable_energy_straggling() { switch_effect(energy_straggling_enabled, true); }
  void disable_energy_straggling() { switch_effect(energy_straggling_enabled, false); }
  void enable_stopping_power() { switch_effect(stopping_power_enabled, true); }
  void disable_stopping_power() { switch_effect(stopping_power_enabled, false); }
  // The scattering's models (see MultipleCoulombScattering).
  void enable_log_term();
  void disable_log_term();
  void enable_fruehwirth_model();
  void disable_fruehwirth_model();
  void enable_wentzel_model();
  void disable_wentzel_model();

  // The transverse shape the matter fills: "none", "rectangular" or "circular" (an
  // ellipse), half sizes a and b in m (b = -1 takes a).  An unknown name writes the
  // aperture's error line and changes nothing.
  void set_shape(const char *shape, double a, double b = -1.0);
  std::string get_shape() const { return shape_selector.aperture.get_aperture_shape(); }

  // The absorber's entries of the effect list replaced by clones of the members switched
  // on, first in the list, bound to the absorber; the other entries stay, after them.
  void init_effects();

#ifndef SWIG
  const Material &get_material() const { return material; }
  const ParticleSelector &particle_selector_for_collective_effects() const override { return shape_selector; }
  // A run binds the effects to the absorber (an absorber made outside a beam line has them
  // unbound until it is owned).
  using ConstantField::track0_initialize;
  void track0_initialize(Beam &beam, bool backward) override;
  // Between its effect steps an absorber is the field-free element it is built on: its
  // particles drift in the vectorised blocks of that element (an object of a subclass,
  // which may track its own way, through Element's loop).
  size_t track0_bulk(const Particle *from, Particle *p, size_t n, int i0, int i1, int N, size_t thread,
                     Particle *to) const override;
#endif

private:
  Material material;
  ParticleSelector_shape shape_selector;
  MultipleCoulombScattering mcs;
  EnergyStraggling energy_straggling;
  StoppingPower stopping_power;
  bool mcs_enabled = true;
  bool energy_straggling_enabled = true;
  bool stopping_power_enabled = true;
  // The entries of the effect list that are the absorber's own (weak: an assignment of the
  // Element part may have replaced them).
  std::vector<std::weak_ptr<CollectiveEffect>> own_effects;

  void switch_effect(bool &flag, bool on)
  {
    flag = on;
    init_effects();
  }
};
