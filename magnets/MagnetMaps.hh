#pragma once
// Pieces of the magnets' maps computed once per track0 call and applied per step:
// inline, no allocation.
#include "beam/Particle.hh"

#include <array>
#include <cmath>
#include <limits>

// sum over n < terms of v^n / (2n + m)!, Horner's scheme on coefficients fixed at compile
// time: no division, no branch, so the same bits in a SIMD lane as in scalar code.
template <int m, int terms>
inline double inverse_factorial_series(double v)
{
  static constexpr std::array<double, terms> c = [] {
    std::array<double, terms> r{};
    double factorial = 1.0;
    for (int j = 2; j <= m; ++j) factorial *= double(j);
    for (int n = 0; n < terms; ++n) {
      r[size_t(n)] = 1.0 / factorial;
      factorial *= double((2 * n + m + 1) * (2 * n + m + 2));
    }
    return r;
  }();
  double sum = c[terms - 1];
#pragma GCC unroll 16   // unrolled whole, the particle loops around it vectorise
  for (int n = terms - 2; n >= 0; --n) sum = sum * v + c[size_t(n)];
  return sum;
}

// sin and cos (sign -1) or sinh and cosh (sign +1) of |x| <= 1 from their Taylor series to
// x^21 and x^22 (the first term left out is below 2^-74 of the sum): within 2 ulp of the
// math library's values, and vectorisable, for the kernels over blocks of particles.
namespace oscillation {
inline bool by_series(double x) { return std::fabs(x) <= 1.0; }   // false for NaN
template <int sign>
inline double odd(double x)
{
  return x * inverse_factorial_series<1, 11>(sign * (x * x));
}
template <int sign>
inline double even(double x)
{
  return inverse_factorial_series<0, 12>(sign * (x * x));
}
} // namespace oscillation

// sinh and cosh of x from one exponential: with u = e^|x| - 1 (no cancellation for small
// |x|), sinh = (u + u / (u + 1)) / 2 and cosh = 1 + u (u / (u + 1)) / 2, sums of positive
// terms.  Where u overflows (|x| > 709.78) the library's own.
struct SinhCosh {
  double sinh, cosh;

  explicit SinhCosh(double x)
  {
    const double u = std::expm1(std::fabs(x));
    if (!(u < std::numeric_limits<double>::infinity())) {   // also for a NaN x
      sinh = std::sinh(x);
      cosh = std::cosh(x);
      return;
    }
    const double v = u / (u + 1.0);
    sinh = std::copysign(0.5 * (u + v), x);
    cosh = 1.0 + 0.5 * u * v;
  }
};

// Solution of u'' = -k u over a step dl [m]: u = C u0 + S u0', u' = -T u0 + C u0'.  Real
// arithmetic for each sign of k (cos/sin or cosh/sinh), the same numbers as the principal
// complex root would give at a fraction of the cost; a NaN k spreads into the
// coefficients.
struct Focusing {
  double C = 1.0, S = 0.0, T = 0.0;   // 1, m, 1/m

  Focusing(double k, double dl) : Focusing(k, dl, std::sqrt(std::fabs(k))) {}
  // With w = sqrt(|k|) given: the two planes of a quadrupole share it.
  Focusing(double k, double dl, double w) : S(dl)
  {
    if (k > 0.0) {
      const double s = std::sin(w * dl);
      C = std::cos(w * dl);
      S = s / w;
      T = w * s;
    } else if (k < 0.0) {
      const SinhCosh h(w * dl);
      C = h.cosh;
      S = h.sinh / w;
      T = -(w * h.sinh);
    } else if (k != 0.0) {
      C = S = T = k;
    }
  }

  // The integral of u'^2 / 2 along the step from (u, u'), for the k and dl these
  // coefficients were made for: one plane's share of the second-order path length.
  double half_slope_square_integral(double k, double dl, double u, double up) const
  {
    return 0.5 * (0.5 * (dl + S * C) * up * up + 0.5 * k * (dl - S * C) * u * u - (1.0 - C * C) * u * up);
  }
};

// Quotients of the Focusing coefficients by k that a map with a driving term (a bend's
// dispersion) needs: (1 - C) / k, (dl - S) / k and (dl - S C) / k.  Divided out they
// cancel to nothing where |k| dl^2 is tiny but not zero (a bend whose gradient all but
// cancels its curvature focusing), so there they come from their power series in
// u = k dl^2; both signs of k, a NaN k spreads.
class FocusingQuotients {
public:
  double one_minus_C, dl_minus_S, dl_minus_SC;   // m^2, m^3, m^3

  FocusingQuotients(double k, double dl, const Focusing &f)
  {
    const double u = k * dl * dl;
    one_minus_C = small(u) ? dl * dl * series<2>(u) : (1.0 - f.C) / k;
    dl_minus_S = small(u) ? dl * dl * dl * series<3>(u) : (dl - f.S) / k;
    // S C is the S of the double angle halved.
    dl_minus_SC = small(4.0 * u) ? 4.0 * dl * dl * dl * series<3>(4.0 * u) : (dl - f.S * f.C) / k;
  }

private:
  // Below this |u| the series' seventh term is under 1e-18 of the first, and above it the
  // quotient loses at most 1e-14 of its value.
  static bool small(double u) { return std::fabs(u) < 0.25; }
  // sum over n of (-u)^n / (2n + m)!: (1 - cos t) / t^2 (m = 2) and (t - sin t) / t^3
  // (m = 3) for u = t^2, their hyperbolic twins for u = -t^2.
  template <int m>
  static double series(double u)
  {
    return inverse_factorial_series<m, 7>(-u);
  }
};

// What turns a path length into flight time and proper time for one particle: 1/beta
// and 1/gamma, computed once per particle, multiplied per step.
struct TimeRates {
  double per_length, proper;   // 1/beta, 1/gamma

  explicit TimeRates(const Particle &p)
  {
    const double E = p.get_total_energy();
    per_length = E / std::fabs(p.Pc);
    proper = p.mass / E;
  }
  // The flight time [mm/c] over dL [mm], added to the arrival time and the proper time
  // taken from the lifetime.
  double advance(Particle &p, double dL) const
  {
    const double dt = dL * per_length;
    p.t += dt;
    p.spend_proper_time(dt * proper);
    return dt;
  }
};

// One step dl [m] of an upright quadrupole of normalised gradient k [1/m^2] (positive:
// focusing in x) on positions in mm and slopes in mrad, with the path length to second
// order feeding the arrival time and the proper time.
class QuadStep {
public:
  QuadStep(double k_, double dl_, const Particle &p) : QuadStep(k_, dl_, std::sqrt(std::fabs(k_)), p) {}

  // Returns the step's flight time [mm/c].
  double apply(Particle &p) const
  {
    const double x = p.x, xp = p.xp, y = p.y, yp = p.yp;
    p.x = fx.C * x + fx.S * xp;
    p.xp = -fx.T * x + fx.C * xp;
    p.y = fy.C * y + fy.S * yp;
    p.yp = -fy.T * y + fy.C * yp;
    // The integral of 1 + (x'^2 + y'^2) / 2 along the step, in mm.
    const double dL = 1000.0 * dl + 1e-3 * (fx.half_slope_square_integral(k, dl, x, xp) +
                                            fy.half_slope_square_integral(-k, dl, y, yp));
    return rates.advance(p, dL);
  }

private:
  QuadStep(double k_, double dl_, double w, const Particle &p) : k(k_), dl(dl_), fx(k_, dl_, w), fy(-k_, dl_, w), rates(p)
  {
  }

  double k, dl;
  Focusing fx, fy;
  TimeRates rates;
};

// Inside a straight magnet of length L [m] and half sizes hw, hh [mm]: 0 <= z <= 1000 L,
// |x| <= hw, |y| <= hh, both ends included.  NaN coordinates are outside.
inline bool inside_straight_magnet(double x, double y, double z, double L, double hw, double hh)
{
  return z >= 0.0 && z <= 1000.0 * L && std::fabs(x) <= hw && std::fabs(y) <= hh;
}

// A thin kick: the momentum change dP [MeV/c] turned into new slopes; Pc, time and spin
// stay as they were.
inline void kick_slopes(Particle &p, double dPx, double dPy, double dPz)
{
  const double f = p.Pc / hypot3(1000.0, p.xp, p.yp);
  const double Px = f * p.xp, Py = f * p.yp, Pz = f * 1000.0;
  p.xp = 1000.0 * (Px + dPx) / (Pz + dPz);
  p.yp = 1000.0 * (Py + dPy) / (Pz + dPz);
}
