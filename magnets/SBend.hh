#pragma once
// The sector bend: an exact second-order map in the curvilinear frame of the reference
// trajectory, with an optional gradient, edge angles as thin kicks at the element's
// entrance and exit (with a fringe-field correction of the vertical edge focusing), the
// path length, an aperture test per step and spin precession.  In a volume it acts
// through its three-dimensional field.  A positive angle bends towards -x.  Settings:
//   length L    m       arc length of the reference trajectory
//   angle       rad     bending angle
//   h           1/m     curvature angle / L (0 when L = 0); get_rho() = 1 / h [m]
//   K0          1/m     curvature the field gives the reference rigidity (h after construction)
//   K1          1/m^2   normalised gradient (K1L = K1 L)
//   E1, E2      rad     entrance and exit edge angles
//   P_over_Q    MeV/c per e, reference momentum per charge; NaN: waits for autophase
//   hgap        m       half gap, the length scale of the fringe field; fint: fringe integral
//   s1          the exit frame of the reference trajectory in the entrance frame (mm)
#include "core/Frame.hh"
#include "element/Boundless.hh"
#include "element/Element.hh"

#include <cmath>

class SBend : public Element, public Boundless {
public:
  // No form takes two arguments: an angle needs its momentum per charge.
  SBend(double L, double angle, double P_over_Q, double E1 = 0.0, double E2 = 0.0, double K1 = 0.0);
  explicit SBend(double L) : SBend(L, 0.0, 0.0) {}
  SBend() : SBend(0.0) {}
  HLV_ELEMENT_CLONE(SBend)
  HLV_ACCEPTS_VISITORS
  HLV_TRACKS_IN_BULK(SBend, edges_lose_none())

  double get_length() const override { return length; }
  double get_angle() const { return angle; }
  double get_angled() const;
  double get_h() const { return h; }
  double get_rho() const { return 1.0 / h; }   // m
  double get_K0() const { return K0; }
  double get_K1() const { return K1; }
  double get_K1L() const { return K1L; }
  double get_gradient() const;                 // T/m
  double get_E1() const { return edge1.E; }
  double get_E2() const { return edge2.E; }
  double get_E1d() const;
  double get_E2d() const;
  double get_hgap() const { return hgap; }
  double get_P_over_Q() const { return P_over_Q; }
  double get_Brho() const;                     // T m
  double get_Bfield() const;                   // T
  Frame get_s0() const { return Frame(); }
  Frame get_s1() const { return s1; }

  // The exit frame follows every change of the angle or the length.
  void set_length(double L);
  void set_angle(double theta);
  void set_angled(double theta_deg);
  void set_h(double h);
  void set_K0(double K0);
  void set_Bfield(double B);
  void set_K1(double K1);
  void set_K1L(double K1L);
  void set_gradient(double G);
  void set_E1(double E);
  void set_E2(double E);
  void set_E1d(double E_deg);
  void set_E2d(double E_deg);
  void set_P_over_Q(double P_over_Q_) { P_over_Q = P_over_Q_; }
  void set_Brho(double Brho);
  void set_hgap(double hgap_) { hgap = hgap_; }
  void set_fint(double fint_) { fint = fint_; }

  bool needs_autophase() const override;
  void autophase(const Particle &reference) override;

  void track0_initialize(Bunch6d &bunch, bool backward) override;
  void track0_finalize(Bunch6d &bunch, bool backward) override;
  using Element::track0_initialize;
  using Element::track0_finalize;
  void track0_initialize(Beam &beam, bool backward) override;
  void track0(Particle &p, int i0, int i1, int N, size_t thread) const override;
  bool runs_in_chunks() const override { return reports_losses(); }

  Field get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

protected:
  const Particle *initialize_chunk(const Particle *from, Particle *p, size_t n, bool backward) const override;
  void finalize_chunk(Particle *p, size_t n, bool backward) const override;
  bool finalizes_chunk(bool backward) const override { return kicks_at(backward ? edge1 : edge2); }

private:
  struct Edge {   // an edge angle [rad] with its trigonometry
    double E, tanE, cosE, sinE;
    explicit Edge(double E_) : E(E_), tanE(std::tan(E_)), cosE(std::cos(E_)), sinE(std::sin(E_)) {}
  };

  void update_exit_frame();
  void edge_kick(Bunch6d &bunch, const Edge &edge, double sign) const;
  void edge_kick(Particle *p, size_t n, const Edge &edge, double sign) const;
  bool kicks_at(const Edge &edge) const { return !(edge.E == 0.0 && hgap * fint == 0.0); }
  // Whether the edge kicks lose no particle: the settings they are made of are finite.
  bool edges_lose_none() const;
  void thin_track0(Particle &p, int i0, int i1, int N) const;
  bool in_pole_region(double x, double z, const StaticVector<3> &exit_point) const;
  StaticVector<3> gradient_field(double x, double y, double z) const;
  StaticVector<3> dipole_field(double x, double y, double z, const StaticVector<3> &exit_point) const;

  double length;
  double angle;
  double h;
  double rho;   // mm
  double K0;
  double K1;
  Edge edge1, edge2;
  double P_over_Q;
  double K1L;
  double hgap = 0.0;
  double fint = 0.0;
  Frame s1;
};

// The sector bend equivalent to a rectangular bend of straight length L [m]: the arc
// L / sinc(angle / 2) and both edges turned by angle / 2.
SBend RBend(double L, double angle, double P_over_Q, double E1 = 0.0, double E2 = 0.0);
