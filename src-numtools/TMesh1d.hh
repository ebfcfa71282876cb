#pragma once
// One-dimensional regular mesh: n node values addressed by index, and the evaluators that
// read it between nodes at a fractional index x (node k sits at x = k).  Outside [0, n - 1]
// every evaluation gives T(), and element access out of range goes to the mesh's own
// `dummy` element, so that no stray index reaches outside the storage.
#include "src-numtools/CubicBSpline.hh"
#include "src-numtools/Deposition.hh"
#include "src-numtools/FFTPlanCache.hh"
#include "src-numtools/MeshAxis.hh"

#include <algorithm>
#include <complex>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

template <typename T, typename Alloc = std::allocator<T>>
class TMesh1d {
public:
  using value_type = T;
  using Spectrum = std::vector<std::complex<double>>;

  explicit TMesh1d(size_t n = 4) : n(n), nodes(n) {}

  size_t size() const { return n; }
  T *data() { return nodes.data(); }
  const T *data() const { return nodes.data(); }

  // Keeps the first min(old, new) values; appended nodes are T().
  void resize(size_t new_n)
  {
    nodes.resize(new_n);
    n = new_n;
  }

  T &elem(size_t i) { return i < n ? nodes[i] : dummy; }
  const T &elem(size_t i) const { return i < n ? nodes[i] : dummy; }

  // Linear deposit of v at the fractional index x over the two enclosing nodes.
  void add_value(double x, const T &v) { cic_deposit(*this, x, v); }

  // Forward transform, unnormalised, of the node values zero-padded to length N (0: the
  // mesh size).  A shorter N transforms the first N values.  The result stays in the
  // mesh's scratch buffer until the next transform of this mesh: not for concurrent use.
  const Spectrum &fft(size_t N = 0) const
    requires std::is_convertible_v<T, std::complex<double>>
  {
    if (N == 0)
      N = n;
    fft_in.assign(N, std::complex<double>());
    std::transform(nodes.begin(), nodes.begin() + static_cast<ptrdiff_t>(std::min(N, n)),
                   fft_in.begin(), [](const T &v) { return std::complex<double>(v); });
    fft_out.assign(N, std::complex<double>());
    fft_c2c(fft_in.data(), fft_out.data(), N, FFTDirection::Forward);
    return fft_out;
  }

  // Inverse transform of the node values, scaled by 1/n.
  const Spectrum &ifft() const
    requires std::is_same_v<T, std::complex<double>>
  {
    fft_out.assign(n, std::complex<double>());
    if (n != 0) {
      fft_c2c(nodes.data(), fft_out.data(), n, FFTDirection::Backward);
      const double scale = 1.0 / static_cast<double>(n);
      for (auto &v : fft_out) v *= scale;
    }
    return fft_out;
  }

private:
  size_t n;
  std::vector<T, Alloc> nodes;
  mutable Spectrum fft_in;
  mutable Spectrum fft_out;
  T dummy = T();
};

// Linear interpolation between nodes; the nodes are exact values.
template <typename T, typename Alloc = std::allocator<T>>
class TMesh1d_LINT : public TMesh1d<T, Alloc> {
public:
  using TMesh1d<T, Alloc>::TMesh1d;
  TMesh1d_LINT(const TMesh1d<T, Alloc> &mesh) : TMesh1d<T, Alloc>(mesh) {}

  T operator()(double x) const
  {
    if (!mesh_axis_contains(x, this->size()))
      return T();
    const T *f = this->data();
    return linear_axis_eval(x, this->size(), [f](size_t i) { return f[i]; });
  }
};

// Cubic B-spline evaluation.  Meshes too short for the spline take the curve of lowest
// degree through all their nodes: the node itself, the line through two nodes, the
// parabola through three.
template <typename T, typename Alloc = std::allocator<T>>
class TMesh1d_CINT : public TMesh1d<T, Alloc> {
public:
  using TMesh1d<T, Alloc>::TMesh1d;
  TMesh1d_CINT(const TMesh1d<T, Alloc> &mesh) : TMesh1d<T, Alloc>(mesh) {}

  T operator()(double x) const { return eval<0>(x); }
  // d/dx per index unit.
  T deriv(double x) const { return eval<1>(x); }

private:
  template <int Order>
  T eval(double x) const
  {
    const size_t n = this->size();
    if (!mesh_axis_contains(x, n))
      return T();
    const T *f = this->data();
    if (n == 3) {
      // f0 + [a x^2 - b x] / 2 with a = f2 - 2 f1 + f0 and b = f2 - 4 f1 + 3 f0
      const T a = f[2] + f[1] * -2.0 + f[0];
      const T b = f[2] + f[1] * -4.0 + f[0] * 3.0;
      if constexpr (Order == 0)
        return f[0] + (a * (x * x) + b * -x) * 0.5;
      else
        return a * x + b * -0.5;
    }
    return cubic_bspline_eval<Order>(x, n, [f](size_t i) { return f[i]; });
  }
};

using Mesh1d = TMesh1d<double>;
using ComplexMesh1d = TMesh1d<std::complex<double>>;
using Mesh1d_LINT = TMesh1d_LINT<double>;
using Mesh1d_CINT = TMesh1d_CINT<double>;
using ComplexMesh1d_LINT = TMesh1d_LINT<std::complex<double>>;
using ComplexMesh1d_CINT = TMesh1d_CINT<std::complex<double>>;
