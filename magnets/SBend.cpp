#include "magnets/SBend.hh"

#include "beam/Bunch6d_common.hh"
#include "core/Constants.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "magnets/MagnetMaps.hh"
#include "magnets/SpinPrecession.hh"
#include "magnets/UnknownStrength.hh"

#include <cmath>
#include <numbers>

HLV_VISITED_AS_ELEMENT(SBend)
HLV_TRACK0_BULK_DEFINITION(SBend)

namespace {

// A thin bend turns in place: it has no curvature, so that its edge kicks stay finite.
double curvature(double angle, double L) { return L == 0.0 ? 0.0 : angle / L; }

} // namespace

SBend::SBend(double L, double angle_, double P_over_Q_, double E1, double E2, double K1_)
  : length(finite_length(L)),
    angle(angle_),
    h(curvature(angle_, L)),
    rho(1000.0 / h),
    K0(h),
    K1(K1_),
    edge1(E1),
    edge2(E2),
    P_over_Q(P_over_Q_),
    K1L(K1_ * L)
{
  update_exit_frame();
}

// The exit of the reference arc: turned by -angle about y, so a positive angle bends
// towards -x.  A thin bend turns in place.
void SBend::update_exit_frame()
{
  if (angle == 0.0) {
    s1 = Frame(StaticVector<3>(0.0, 0.0, 1000.0 * length));
    return;
  }
  const double R = 1000.0 * length / angle;   // mm, signed
  s1 = Frame(StaticVector<3>(-R * (1.0 - std::cos(angle)), 0.0, R * std::sin(angle)),
             Rotation(Quaternion(std::cos(angle / 2.0), 0.0, -std::sin(angle / 2.0), 0.0)));
}

double SBend::get_angled() const { return 180.0 * angle / std::numbers::pi; }
double SBend::get_E1d() const { return 180.0 * edge1.E / std::numbers::pi; }
double SBend::get_E2d() const { return 180.0 * edge2.E / std::numbers::pi; }
double SBend::get_gradient() const { return P_over_Q * K1 / HLV::clight * 1e6; }
double SBend::get_Brho() const { return P_over_Q / HLV::Tm_in_MeV; }
double SBend::get_Bfield() const { return K0 * P_over_Q / HLV::Tm_in_MeV; }

void SBend::set_length(double L)
{
  if (!accepts_length(L, "SBend::set_length()"))
    return;
  length = L;
  update_exit_frame();
}

void SBend::set_angle(double theta)
{
  angle = theta;
  h = curvature(theta, length);
  rho = 1000.0 / h;
  K0 = h;
  update_exit_frame();
}

void SBend::set_angled(double theta_deg) { set_angle(std::numbers::pi * theta_deg / 180.0); }

void SBend::set_h(double h_)
{
  h = h_;
  rho = 1000.0 / h;
}

void SBend::set_K0(double K0_)
{
  K0 = K0_;
  angle = K0 * length;
  update_exit_frame();
}

void SBend::set_Bfield(double B)
{
  K0 = B / P_over_Q * HLV::Tm_in_MeV;
  angle = length * K0;
  h = K0;
  rho = 1000.0 / K0;
  update_exit_frame();
}

void SBend::set_K1(double K1_)
{
  K1 = K1_;
  K1L = K1 * length;
}

void SBend::set_K1L(double K1L_)
{
  K1L = K1L_;
  K1 = K1L / length;
}

void SBend::set_gradient(double G)
{
  K1 = HLV::clight * G / (1e6 * P_over_Q);
  K1L = K1 * length;
}

void SBend::set_E1(double E) { edge1 = Edge(E); }
void SBend::set_E2(double E) { edge2 = Edge(E); }
void SBend::set_E1d(double E_deg) { set_E1(std::numbers::pi * E_deg / 180.0); }
void SBend::set_E2d(double E_deg) { set_E2(std::numbers::pi * E_deg / 180.0); }
void SBend::set_Brho(double Brho) { P_over_Q = HLV::Tm_in_MeV * Brho; }

bool SBend::needs_autophase() const { return std::isnan(P_over_Q); }
void SBend::autophase(const Particle &reference) { P_over_Q = reference.Pc / reference.Q; }

// Backwards, each edge is crossed the other way: the inverse kick, with b and fint
// negated so that the fringe correction keeps its value.  An edge square to the beam
// without a fringe integral kicks nothing, and costs no pass over the particles.
void SBend::edge_kick(Bunch6d &bunch, const Edge &edge, double sign) const
{
  if (!kicks_at(edge))
    return;
  Particle *const p = bunch.get_particles().data();
  parallel_for(HLV::number_of_threads, size_t(0), bunch.size(),
               [&](size_t, size_t i0, size_t i1) { edge_kick(p + i0, i1 - i0, edge, sign); });
}

// A kick that would leave slopes that are not finite (a NaN setting) is not given: the
// particle is lost at the edge.
void SBend::edge_kick(Particle *p, size_t n, const Edge &edge, double sign) const
{
  const double K0_ = K0, P_over_Q_ = P_over_Q, gap = hgap, fint_ = sign * fint;
  const double S_edge = &edge == &edge1 ? 0.0 : length;
  for (size_t i = 0; i < n; ++i) {
    Particle &q = p[i];
    if (!q.is_valid())
      continue;
    const double b = sign * K0_ / ((q.Pc / q.Q) / P_over_Q_);
    const double psi = 2.0 * b * gap * fint_ * (2.0 / edge.cosE - edge.cosE);
    const double xp = q.xp + b * edge.tanE * q.x;
    const double yp = q.yp - b * std::tan(edge.E - psi) * q.y;
    if (!has_finite_coordinates(q.x, xp, q.y, yp, q.t, q.Pc)) [[unlikely]] {
      q.lost_at(S_edge);
      continue;
    }
    q.xp = xp;
    q.yp = yp;
  }
}

bool SBend::edges_lose_none() const
{
  for (const double v : {K0, P_over_Q, hgap, fint, edge1.tanE, edge1.cosE, edge2.tanE, edge2.cosE})
    if (!std::isfinite(v))
      return false;
  return true;
}

void SBend::track0_initialize(Bunch6d &bunch, bool backward)
{
  if (backward)
    edge_kick(bunch, edge2, -1.0);
  else
    edge_kick(bunch, edge1, 1.0);
}

void SBend::track0_initialize(Beam &beam, bool backward)
{
  report_unknown_strength(needs_autophase(), "SBend", "the momentum per charge");
  Element::track0_initialize(beam, backward);
}

void SBend::track0_finalize(Bunch6d &bunch, bool backward)
{
  if (backward)
    edge_kick(bunch, edge1, -1.0);
  else
    edge_kick(bunch, edge2, 1.0);
}

const Particle *SBend::initialize_chunk(const Particle *from, Particle *p, size_t n, bool backward) const
{
  const Edge &edge = backward ? edge2 : edge1;
  if (!kicks_at(edge))
    return from;
  if (from != p)
    std::copy(from, from + n, p);
  edge_kick(p, n, edge, backward ? -1.0 : 1.0);
  return p;
}

void SBend::finalize_chunk(Particle *p, size_t n, bool backward) const
{
  const Edge &edge = backward ? edge1 : edge2;
  if (kicks_at(edge))
    edge_kick(p, n, edge, backward ? -1.0 : 1.0);
}

// The thin limit of the thick map: the dispersive deflection angle (1 - 1/p) in mrad and
// the gradient kick, in shares of the whole element.
void SBend::thin_track0(Particle &p, int i0, int i1, int N) const
{
  const double pr = (p.Pc / p.Q) / P_over_Q;
  const double share = double(i1 - i0) / N;
  const double k = share * K1L / pr;
  const double x = p.x;
  p.yp += k * p.y;
  p.xp += -k * x + 1000.0 * share * angle * (1.0 - 1.0 / pr);
}

void SBend::track0(Particle &p, int i0, int i1, int N, size_t) const
{
  if (length == 0.0)
    return thin_track0(p, i0, i1, N);
  if (i0 == i1)
    return;
  const double inverse_pr = P_over_Q * (p.Q / p.Pc);   // 1 / the rigidity relative to the reference
  const double w = K0 * inverse_pr, A = K1 * inverse_pr;
  const double kx = h * w + A;
  const double D = h - w;                      // bending mismatch, drives the dispersion
  const int dir = i1 > i0 ? 1 : -1;
  const double dl = dir * length / N;
  const Focusing fx(kx, dl), fy(-A, dl);
  const double Cx = fx.C, Sx = fx.S, Cy = fy.C, Sy = fy.S;
  const TimeRates rates(p);
  const StaticVector<3> B(0.0, P_over_Q * K0 / HLV::Tm_in_MeV, 0.0);   // T, for the spin
  const bool focusing = kx != 0.0;
  const FocusingQuotients q(kx, dl, fx);
  for (int i = i0; i != i1; i += dir) {
    if (!aperture.contains(p.x, p.y))
      return p.lost_at(i * length / N);
    const StepPoint start(p);
    const double X = p.x * 1e-3, Xp = p.xp * 1e-3, Y = p.y * 1e-3, Yp = p.yp * 1e-3;
    const double J = D - kx * X;
    const double Xp1 = Cx * Xp + Sx * J;
    const double Y1 = Cy * Y + Sy * Yp;
    const double Yp1 = A * Sy * Y + Cy * Yp;
    // Path length: the integral of (1 + h X) + (X'^2 + Y'^2) / 2 along the step.
    double X1, Ix;
    if (focusing) {
      X1 = Cx * X + Sx * Xp + q.one_minus_C * D;
      Ix = h * (q.one_minus_C * Xp + q.dl_minus_S * D + Sx * X) +
           0.5 * (0.5 * (dl + Sx * Cx) * Xp * Xp + 0.5 * J * J * q.dl_minus_SC + q.one_minus_C * (1.0 + Cx) * J * Xp);
    } else {
      X1 = X + dl * Xp + dl * dl * D / 2.0;
      Ix = h * dl * (6.0 * X + 3.0 * dl * Xp + dl * dl * D) / 6.0 +
           0.5 * dl * (Xp * Xp + J * Xp * dl + (J * dl) * (J * dl) / 3.0);
    }
    const double Iy = fy.half_slope_square_integral(-A, dl, Y, Yp);
    const double dt = rates.advance(p, 1000.0 * (dl + Ix + Iy));
    p.x = 1000.0 * X1;
    p.xp = 1000.0 * Xp1;
    p.y = 1000.0 * Y1;
    p.yp = 1000.0 * Yp1;
    if (!std::isnan(p.anomalous_magnetic_moment))
      precess_spin(p, start.middle(p), B, dt, -h * dl);   // the frame turns with the reference orbit, towards -x
  }
}

namespace {

// Where the series of sin(x) / x may stop: below 2^-6.5 the terms after x^4 / 120 fall
// under an ulp of 1, below 2^-13 those after x^2 / 6, and below 2^-26 all but 1.
constexpr double two_terms_suffice = 0.011048543456039806;   // 2^-6.5
constexpr double one_term_suffices = 0x1p-13;
constexpr double sin_x_is_x = 0x1p-26;

// x / sin(x), the arc over the chord, without the cancellation of the quotient at small x.
double arc_over_chord(double x)
{
  const double ax = std::fabs(x);
  if (ax >= two_terms_suffice)
    return x / std::sin(x);
  if (ax >= one_term_suffices)
    return 1.0 / (1.0 - x * x / 6.0 + x * x * x * x / 120.0);
  if (ax >= sin_x_is_x)
    return 1.0 / (1.0 - x * x / 6.0);
  return 1.0;
}

} // namespace

SBend RBend(double L, double angle, double P_over_Q, double E1, double E2)
{
  const double half = angle / 2.0;
  return SBend(L * arc_over_chord(half), angle, P_over_Q, E1 + half, E2 + half, 0.0);
}
