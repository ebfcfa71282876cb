#pragma once
// The focusing magnet: an exact thick-lens map from each particle's own momentum, with
// the second-order path length, an aperture test per step and spin precession; a thin
// lens at length 0.  Settings:
//   length      m
//   strength    MeV/m    integrated strength K1 L (P/Q); NaN: waits for autophase (with
//                        no K1 ever given it stays NaN, and the particles are lost)
//   K1          1/m^2    normalised gradient, read while strength is NaN and by
//                        set_P_over_Q; for a thin quadrupole it holds K1L
// P_over_Q arguments are momenta per charge [MeV/c per e].
#include "element/Element.hh"
#include "magnets/NormalisedStrength.hh"

class Quadrupole : public Element {
public:
  Quadrupole(double L = 0.0, double strength = 0.0);
  Quadrupole(double L, double P_over_Q, double K1);
  HLV_CONCRETE_ELEMENT(Quadrupole)
  HLV_TRACKS_IN_BULK(Quadrupole, true)

  double get_length() const override { return length; }
  void set_length(double L)
  {
    if (accepts_length(L, "Quadrupole::set_length()"))
      length = L;
  }

  double get_strength() const { return k1.strength; }
  void set_strength(double S) { k1.strength = S; }
  double get_gradient() const;            // T/m
  void set_gradient(double G);
  void set_K1(double P_over_Q, double K1);
  void set_K1L(double P_over_Q, double K1L);
  double get_K1(double P_over_Q) const;
  double get_K1L(double P_over_Q) const;
  void set_P_over_Q(double P_over_Q);

  bool needs_autophase() const override;
  void autophase(const Particle &reference) override;
  using Element::track0_initialize;
  void track0_initialize(Beam &beam, bool backward) override;

  Field get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  void track0(Particle &p, int i0, int i1, int N, size_t thread) const override;
  bool runs_in_chunks() const override { return reports_losses(); }

protected:
  // A thick quadrupole tracks its particles in blocks, vectorised: track0's map with the
  // trigonometric functions from series (within a few ulp of track0's numbers).
  static size_t track0_pass(const Quadrupole &e, const Particle *from, Particle *p, size_t n, int i0, int i1, int N,
                            size_t thread, Particle *to);

private:
  double thin_scale() const;

  double length;
  NormalisedStrength k1;
};
