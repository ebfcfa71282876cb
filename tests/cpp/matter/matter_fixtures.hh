#pragma once
// Beams of equal particles, their passage through an absorber, and the statistics the matter
// tests compare with published values.
#include "beam/Beam.hh"
#include "core/Constants.hh"
#include "core/Random.hh"
#include "element/TransportTable.hh"
#include "matter/Absorber.hh"
#include "support/test_support.hh"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

namespace matter_test {

constexpr double proton = 938.27208816;
constexpr double electron = HLV::electronmass;

// n particles of mass m and charge Q with momentum Pc along z (slopes xp, yp), ids from 0.
inline Bunch6d equal_particles(size_t n, double m, double Pc, double Q = 1.0, double xp = 0.0, double yp = 0.0)
{
  std::vector<Particle> ps(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = ps[i];
    p = Particle(0.0, xp, 0.0, yp, 0.0, Pc);
    p.mass = m;
    p.Q = Q;
    p.N = 1.0;
    p.set_id(int(i));
  }
  return bunch_test::bunch_of(ps);
}

// The momentum [MeV/c] of kinetic energy K [MeV] for mass m.
inline double momentum(double K, double m) { return std::sqrt(K * (K + 2.0 * m)); }

// The bunch after the absorber (tracked on its own, in its own frame).
inline Bunch6d through(const std::shared_ptr<Absorber> &absorber, const Bunch6d &bunch, unsigned long seed = 1)
{
  HLV::rng_set_seed(seed);
  Beam beam(bunch);
  absorber->track_beam(beam);
  return beam[0];
}

inline double mean(const std::vector<double> &v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); }

inline double rms(const std::vector<double> &v)
{
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s / double(v.size()));
}

inline double variance(const std::vector<double> &v)
{
  const double m = mean(v);
  double s = 0.0;
  for (double x : v) s += (x - m) * (x - m);
  return s / double(v.size() - 1);
}

// The Gaussian width of the central 98 % of a symmetric distribution: the rms between its
// 1 % and 99 % quantiles, divided by what that rms is for a unit Gaussian (0.9387).  The
// width of the published multiple-scattering formula is fitted to that central part.
inline double central_width(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  const size_t lo = v.size() / 100, hi = v.size() - v.size() / 100;
  double s = 0.0;
  for (size_t i = lo; i < hi; ++i) s += v[i] * v[i];
  const double z = 2.3263478740408408, phi = std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI);
  return std::sqrt(s / double(hi - lo)) / std::sqrt(1.0 - 2.0 * z * phi / 0.98);
}

// The most probable value of a sample, from a parabola through the logarithm of the counts
// of the histogram bins around its fullest bin (bins of width h from x0).
inline double most_probable(const std::vector<double> &v, double x0, double h, size_t nbins)
{
  std::vector<double> counts(nbins, 0.0);
  for (double x : v) {
    const double k = std::floor((x - x0) / h);
    if (k >= 0.0 && k < double(nbins))
      counts[size_t(k)] += 1.0;
  }
  const size_t top = size_t(std::max_element(counts.begin(), counts.end()) - counts.begin());
  const size_t half = 4, a = top > half ? top - half : 0, b = std::min(nbins - 1, top + half);
  // Least squares of ln(counts) = c0 + c1 u + c2 u^2, u the bin centre's offset from the top.
  double S[5] = {0, 0, 0, 0, 0}, T[3] = {0, 0, 0};
  for (size_t k = a; k <= b; ++k) {
    if (counts[k] <= 0.0)
      continue;
    const double u = double(k) - double(top), y = std::log(counts[k]);
    double p = 1.0;
    for (int j = 0; j < 5; ++j, p *= u) S[j] += p;
    T[0] += y, T[1] += u * y, T[2] += u * u * y;
  }
  // Solve the 3 x 3 normal equations by Cramer's rule.
  const double M[3][3] = {{S[0], S[1], S[2]}, {S[1], S[2], S[3]}, {S[2], S[3], S[4]}};
  auto det = [](const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double D = det(M);
  double c[3];
  for (int j = 0; j < 3; ++j) {
    double Mj[3][3];
    for (int r = 0; r < 3; ++r)
      for (int col = 0; col < 3; ++col) Mj[r][col] = col == j ? T[r] : M[r][col];
    c[j] = det(Mj) / D;
  }
  return x0 + (double(top) + 0.5 - c[1] / (2.0 * c[2])) * h;
}

} // namespace matter_test
