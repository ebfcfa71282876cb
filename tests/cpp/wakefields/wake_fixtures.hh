#pragma once
// Bunches and reference sums shared by the wake tests.
#include "beam/Beam.hh"
#include "beam/BeamT.hh"
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "core/Constants.hh"
#include "wakefields/BinnedWake.hh"

#include <boost/math/quadrature/tanh_sinh.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace wake_test {

const double electron_mass = 0.51099895;
// Impedance of free space [Ohm] and c [m/s], taken here independently of the library.
const double Z0 = 376.730313668;
const double c = 299792458.0;

struct Source {
  double t;       // mm/c
  double x, y;    // mm
  double Q, N;    // e, particles per macro-particle
};

inline Particle electron(const Source &s, double Pc = 1000.0)
{
  Particle p(s.x, 0.0, s.y, 0.0, s.t, Pc);
  p.mass = electron_mass;
  p.Q = s.Q;
  p.N = s.N;
  return p;
}

inline Bunch6d bunch_of(const std::vector<Source> &sources, double Pc = 1000.0)
{
  Bunch6d b;
  std::vector<Particle> ps;
  for (const Source &s : sources)
    ps.push_back(electron(s, Pc));
  b.append(ps);
  return b;
}

// The same particles held at a common time: Z = -t, so that the head is foremost.
inline Bunch6dT bunchT_of(const std::vector<Source> &sources)
{
  Bunch6dT b;
  std::vector<ParticleT> ps;
  for (const Source &s : sources) {
    ParticleT p;
    p.mass = electron_mass;
    p.Q = s.Q;
    p.N = s.N;
    p.X = s.x;
    p.Y = s.y;
    p.Z = -s.t;
    p.Pz = 1000.0;
    ps.push_back(p);
  }
  b.append(ps);
  return b;
}

template <typename BEAM, typename BUNCH>
BEAM train_of(std::initializer_list<BUNCH> bunches)
{
  BEAM beam;
  for (const BUNCH &b : bunches)
    beam.append(b);
  return beam;
}
inline Beam beam_of(std::initializer_list<Bunch6d> b) { return train_of<Beam>(b); }
inline BeamT beam_of(std::initializer_list<Bunch6dT> b) { return train_of<BeamT>(b); }

// A matrix of one value.
inline MatrixNd filled(Eigen::Index rows, Eigen::Index cols, double v) { return MatrixNd(rows, cols, v); }

using Wake = std::function<double(double)>;

// The wake w averaged over the distances between charges spread linearly over bins delta
// [m] wide, k bins apart: over [(k - 1) delta, (k + 1) delta] with the weight of the hat
// centred on k delta; for k = 0 the charge ahead only, [0, delta] with the weight falling
// from 1 to 0.  Tanh-sinh quadrature on each side of k delta (roots at the source fine).
inline double bin_average(const std::function<double(double)> &w, double delta, long k)
{
  static boost::math::quadrature::tanh_sinh<double> integrator(12);
  const double K = static_cast<double>(k);
  auto side = [&](double from, double to, double weight_from, double weight_to) {
    return integrator.integrate(
      [&](double D) { return (weight_from + (weight_to - weight_from) * (D - from)) * w(-D * delta); }, from, to,
      1e-12);
  };
  return (k == 0 ? 0.0 : side(K - 1, K, 0.0, 1.0)) + side(K, K + 1, 1.0, 0.0);
}

// w as the binned convolution of charges on the nodes of bins delta [m] wide feels it: at
// a distance of k bins, w averaged over the bins around k (bin_average).
inline std::function<double(double)> binned(const std::function<double(double)> &w, double delta)
{
  auto memo = std::make_shared<std::map<long, double>>();
  return [w, delta, memo](double s) {
    const long k = std::lround(-s / delta);
    auto it = memo->find(k);
    return it != memo->end() ? it->second : (*memo)[k] = bin_average(w, delta, k);
  };
}

// The force on every particle as the direct sum over all pairs: each source at or ahead
// of the particle (itself included, at s = 0) acts with the wakes at their distance.
inline MatrixNd direct_sum(const std::vector<Source> &sources, const Wake &wx, const Wake &wy, const Wake &wl)
{
  MatrixNd F(Eigen::Index(sources.size()), 3, 0.0);
  for (size_t i = 0; i < sources.size(); ++i)
    for (const Source &j : sources) {
      if (j.t > sources[i].t)
        continue;
      const double s = (j.t - sources[i].t) / 1000.0, q = j.Q * j.N / HLV::pC;
      F(Eigen::Index(i), 0) -= sources[i].Q * j.x * q * wx(s) / 1e6;
      F(Eigen::Index(i), 1) -= sources[i].Q * j.y * q * wy(s) / 1e6;
      F(Eigen::Index(i), 2) -= sources[i].Q * q * wl(s) / 1e6;
    }
  return F;
}

// Largest |a - b| relative to the largest |b| of the column.
inline double column_error(const MatrixNd &a, const MatrixNd &b, int col)
{
  double err = 0.0, scale = 0.0;
  for (Eigen::Index i = 0; i < b.rows(); ++i) {
    err = std::max(err, std::fabs(a(i, col) - b(i, col)));
    scale = std::max(scale, std::fabs(b(i, col)));
  }
  return scale > 0.0 ? err / scale : err;
}

} // namespace wake_test
