#pragma once
// Fixed-size vectors and row-major matrices: small values used per particle inside
// parallel loops, so every operation is inline and unchecked.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <type_traits>

template <size_t N, typename T = double>
struct StaticVector {
  T data[N] = {};

  constexpr StaticVector() = default;
  template <typename... Args,
            typename = std::enable_if_t<sizeof...(Args) == N && N != 0 &&
                                        (std::is_convertible_v<Args, T> && ...)>>
  constexpr StaticVector(Args... args) : data{static_cast<T>(args)...} {}

  static constexpr size_t size() { return N; }
  constexpr T &operator[](size_t i) { return data[i]; }
  constexpr const T &operator[](size_t i) const { return data[i]; }
  T *begin() { return data; }
  T *end() { return data + N; }
  const T *begin() const { return data; }
  const T *end() const { return data + N; }

  StaticVector &operator+=(const StaticVector &o)
  {
    for (size_t i = 0; i < N; ++i) data[i] += o.data[i];
    return *this;
  }
  StaticVector &operator-=(const StaticVector &o)
  {
    for (size_t i = 0; i < N; ++i) data[i] -= o.data[i];
    return *this;
  }
  StaticVector &operator*=(T a)
  {
    for (size_t i = 0; i < N; ++i) data[i] *= a;
    return *this;
  }
  StaticVector &operator/=(T a)
  {
    for (size_t i = 0; i < N; ++i) data[i] /= a;
    return *this;
  }
  friend StaticVector operator+(StaticVector a, const StaticVector &b) { return a += b; }
  friend StaticVector operator-(StaticVector a, const StaticVector &b) { return a -= b; }
  friend StaticVector operator-(StaticVector a)
  {
    for (auto &v : a.data) v = -v;
    return a;
  }
  friend StaticVector operator*(StaticVector a, T s) { return a *= s; }
  friend StaticVector operator*(T s, StaticVector a) { return a *= s; }
  friend StaticVector operator/(StaticVector a, T s) { return a /= s; }
  friend bool operator==(const StaticVector &a, const StaticVector &b)
  {
    return std::equal(a.data, a.data + N, b.data);
  }
};

template <size_t N, typename T>
inline T dot(const StaticVector<N, T> &a, const StaticVector<N, T> &b)
{
  T s = T(0);
  for (size_t i = 0; i < N; ++i) s += a[i] * b[i];
  return s;
}

namespace hypot_detail {
// A sum of squares in [2^-968, inf) lost nothing a root would show: no square overflowed,
// and one that fell below the normal range is at most 2^-106 of the sum.
inline constexpr double plain_root_lowest = 0x1p-968;
inline bool plain_root_is_exact_enough(double sum_of_squares)
{
  return sum_of_squares >= plain_root_lowest && sum_of_squares < std::numeric_limits<double>::infinity();
}
} // namespace hypot_detail

// Overflow-safe hypotenuses: the plain root of the sum of squares where that sum is
// finite and normal (every magnitude a beam takes), otherwise scaled by the largest
// magnitude, so that no intermediate square overflows or underflows.
inline double hypot3(double x, double y, double z)
{
  const double s = x * x + y * y + z * z;
  if (hypot_detail::plain_root_is_exact_enough(s))
    return std::sqrt(s);
  const double m = std::max({std::fabs(x), std::fabs(y), std::fabs(z)});
  if (m == 0.0)
    return 0.0;
  if (std::isinf(m))   // inf / inf below would make an infinite vector's length NaN
    return m;
  const double a = x / m, b = y / m, c = z / m;
  return m * std::sqrt(a * a + b * b + c * c);
}

inline double hypot2(double x, double y)
{
  const double s = x * x + y * y;
  return hypot_detail::plain_root_is_exact_enough(s) ? std::sqrt(s) : std::hypot(x, y);
}

template <size_t N, typename T>
inline double norm(const StaticVector<N, T> &v)
{
  if constexpr (N == 3 && std::is_same_v<T, double>) {
    return hypot3(v[0], v[1], v[2]);
  } else {
    double s = 0.0;
    for (size_t i = 0; i < N; ++i) s += std::norm(v[i]);
    return std::sqrt(s);
  }
}

template <typename T>
inline StaticVector<3, T> cross(const StaticVector<3, T> &a, const StaticVector<3, T> &b)
{
  return StaticVector<3, T>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                            a[0] * b[1] - a[1] * b[0]);
}

using Vector3d = StaticVector<3>;

template <size_t R, size_t C, typename T = double>
struct StaticMatrix {
  T data[R * C] = {};

  constexpr StaticMatrix() = default;
  template <typename... Args,
            typename = std::enable_if_t<sizeof...(Args) == R * C &&
                                        (std::is_convertible_v<Args, T> && ...)>>
  constexpr StaticMatrix(Args... args) : data{static_cast<T>(args)...} {}

  static constexpr size_t rows() { return R; }
  static constexpr size_t cols() { return C; }
  constexpr T &operator()(size_t i, size_t j) { return data[i * C + j]; }
  constexpr const T &operator()(size_t i, size_t j) const { return data[i * C + j]; }

  static StaticMatrix identity()
  {
    static_assert(R == C, "identity of a square matrix");
    StaticMatrix m;
    for (size_t i = 0; i < R; ++i) m(i, i) = T(1);
    return m;
  }
  friend bool operator==(const StaticMatrix &a, const StaticMatrix &b)
  {
    return std::equal(a.data, a.data + R * C, b.data);
  }
};

template <size_t R, size_t C, typename T>
inline StaticVector<R, T> operator*(const StaticMatrix<R, C, T> &m, const StaticVector<C, T> &v)
{
  StaticVector<R, T> r;
  for (size_t i = 0; i < R; ++i) {
    T s = T(0);
    for (size_t j = 0; j < C; ++j) s += m(i, j) * v[j];
    r[i] = s;
  }
  return r;
}

template <size_t R, size_t K, size_t C, typename T>
inline StaticMatrix<R, C, T> operator*(const StaticMatrix<R, K, T> &a, const StaticMatrix<K, C, T> &b)
{
  StaticMatrix<R, C, T> r;
  for (size_t i = 0; i < R; ++i)
    for (size_t j = 0; j < C; ++j) {
      T s = T(0);
      for (size_t k = 0; k < K; ++k) s += a(i, k) * b(k, j);
      r(i, j) = s;
    }
  return r;
}

// A four-vector, time-like component first: (t, x, y, z) or (E, Px, Py, Pz).
struct FourVector : StaticVector<4> {
  using StaticVector<4>::StaticVector;
  constexpr FourVector() = default;
  constexpr FourVector(const StaticVector<4> &v) : StaticVector<4>(v) {}
};
