#pragma once
// Truncated power series: the Taylor coefficients of a quantity in NV variables up to total
// degree ORDER about an expansion point.  Arithmetic carries every coefficient along and
// drops each monomial above ORDER, so one pass of an expression on series gives its value
// and its derivatives at the expansion point.
//
// Coefficient k multiplies the monomial whose exponents are E[k].  The order is by total
// degree, then by the exponent of the last variable, then of the middle one (1, x, y, z,
// x^2, xy, y^2, xz, yz, z^2, ...).  The space-charge field element indexes its moments by
// this order, so it is part of the interface.  Coefficient 0 is the value at the expansion
// point and coefficients 1 to NV the gradient.
#include "core/StaticVector.hh"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace tpsa_detail {

template <size_t NV>
constexpr size_t degree(const std::array<char, NV> &e)
{
  size_t d = 0;
  for (const char x : e) d += static_cast<size_t>(x);
  return d;
}

// Visits every exponent tuple of total degree at most ORDER, read as the digits of a
// counter in base ORDER + 1 (first variable lowest).
template <size_t NV, size_t ORDER, typename F>
constexpr void for_each_tuple(F &&visit)
{
  size_t count = 1;
  for (size_t v = 0; v < NV; ++v) count *= ORDER + 1;
  for (size_t i = 0; i < count; ++i) {
    std::array<char, NV> e{};
    size_t digits = i;
    for (size_t v = 0; v < NV; ++v, digits /= ORDER + 1)
      e[v] = static_cast<char>(digits % (ORDER + 1));
    if (degree(e) <= ORDER)
      visit(e);
  }
}

template <size_t NV, size_t ORDER>
constexpr size_t monomial_count()
{
  size_t m = 0;
  for_each_tuple<NV, ORDER>([&m](const std::array<char, NV> &) { ++m; });
  return m;
}

} // namespace tpsa_detail

template <size_t NV, size_t ORDER, typename T = double>
class TPSA {
public:
  using Exponents = std::array<char, NV>;
  // One rule of the truncated product: coefficient i times coefficient j lands on k.
  struct ProductTerm {
    uint64_t k, i, j;
  };

  static constexpr size_t compute_M() { return tpsa_detail::monomial_count<NV, ORDER>(); }
  static constexpr size_t M = tpsa_detail::monomial_count<NV, ORDER>();

  static std::vector<Exponents> E; // exponents of each coefficient, in coefficient order
  static std::vector<ProductTerm> R; // every product that stays within ORDER, by i then j
  static const T null;              // read through a const lookup of an absent monomial
  static T dummy;                   // written through a lookup of an absent monomial
  static int initialized;           // builds E and R when the library is loaded

  // Every constructor refers to `initialized`, so that any instance, not only those built in
  // TPSA.cpp, has its tables made at load.
  TPSA() : c{} { (void)&initialized; }
  explicit TPSA(const T &v) : TPSA() { c[0] = v; }
  // v plus variable i (0 for x, 1 for y, 2 for z).
  TPSA(const T &v, size_t i) : TPSA(v)
  {
    if (i + 1 < M)
      c[i + 1] = T(1);
  }
  // v plus the monomial of the given exponents; the constant term never becomes v + 1.
  TPSA(const T &v, const Exponents &e) : TPSA(v)
  {
    const size_t k = find(e);
    if (k != 0 && k < M)
      c[k] = T(1);
  }
  static TPSA da(size_t i) { return TPSA(T(0), i); }
  static TPSA da(const Exponents &e) { return TPSA(T(0), e); }

  TPSA &operator=(const T &v) { return *this = TPSA(v); }

  const T &get0() const { return c[0]; }
  StaticVector<NV, T> get1() const
  {
    StaticVector<NV, T> g;
    for (size_t v = 0; v < NV; ++v) g[v] = c[v + 1];
    return g;
  }
  // The matrix of second partial derivatives at the expansion point (zero below order 2).
  StaticMatrix<NV, NV, T> get2() const
  {
    StaticMatrix<NV, NV, T> h;
    for (size_t a = 0; a < NV; ++a)
      for (size_t b = a; b < NV; ++b) {
        Exponents e{};
        ++e[a];
        ++e[b];
        const T &coefficient = (*this)[e];
        h(a, b) = h(b, a) = a == b ? coefficient * T(2) : coefficient;
      }
    return h;
  }

  T &operator[](int i) { return c[i]; }
  const T &operator[](int i) const { return c[i]; }
  T &operator[](const Exponents &e)
  {
    const size_t k = find(e);
    return k < M ? c[k] : dummy;
  }
  const T &operator[](const Exponents &e) const
  {
    const size_t k = find(e);
    return k < M ? c[k] : null;
  }

  friend bool operator==(const TPSA &a, const TPSA &b)
  {
    for (size_t k = 0; k < M; ++k)
      if (!(a.c[k] == b.c[k]))
        return false;
    return true;
  }
  friend bool operator!=(const TPSA &a, const TPSA &b) { return !(a == b); }

  TPSA &operator+=(const T &v)
  {
    c[0] += v;
    return *this;
  }
  TPSA &operator-=(const T &v)
  {
    c[0] -= v;
    return *this;
  }
  TPSA &operator*=(const T &v)
  {
    for (auto &x : c) x *= v;
    return *this;
  }
  TPSA &operator/=(const T &v)
  {
    for (auto &x : c) x /= v;
    return *this;
  }
  TPSA &operator+=(const TPSA &b)
  {
    for (size_t k = 0; k < M; ++k) c[k] += b.c[k];
    return *this;
  }
  TPSA &operator-=(const TPSA &b)
  {
    for (size_t k = 0; k < M; ++k) c[k] -= b.c[k];
    return *this;
  }
  // Truncated product, formed in a temporary so that a *= a squares a.
  TPSA &operator*=(const TPSA &b)
  {
    TPSA product;
    for (const ProductTerm &r : R) product.c[r.k] = c[r.i] * b.c[r.j] + product.c[r.k];
    return *this = product;
  }
  // Truncated quotient: with b = b0 (1 + u), 1/b = (1/b0) sum_n (-u)^n up to n = ORDER by
  // Horner's scheme, exact to ORDER because u has no constant term.
  TPSA &operator/=(const TPSA &b)
  {
    const TPSA u = relative_deviation(b);
    const T r = T(1) / b.c[0];
    TPSA inverse(ORDER % 2 ? -r : r);
    for (size_t n = ORDER; n-- > 0;) {
      inverse *= u;
      inverse.c[0] += n % 2 ? -r : r;
    }
    return *this *= inverse;
  }

  friend TPSA operator*(const TPSA &a, const TPSA &b)
  {
    TPSA product(a);
    return product *= b;
  }

  // u = (x - x0) / x0, the deviation of a series relative to its constant term.
  static TPSA relative_deviation(const TPSA &x)
  {
    TPSA u;
    for (size_t k = 1; k < M; ++k) u.c[k] = x.c[k] / x.c[0];
    return u;
  }

  static void init_E()
  {
    std::array<std::vector<Exponents>, ORDER + 1> by_degree;
    tpsa_detail::for_each_tuple<NV, ORDER>(
        [&by_degree](const Exponents &e) { by_degree[tpsa_detail::degree(e)].push_back(e); });
    for (const auto &group : by_degree) E.insert(E.end(), group.begin(), group.end());
  }
  static void init_R()
  {
    for (size_t i = 0; i < M; ++i)
      for (size_t j = 0; j < M; ++j) {
        Exponents sum;
        for (size_t v = 0; v < NV; ++v) sum[v] = static_cast<char>(E[i][v] + E[j][v]);
        const size_t k = find(sum);
        if (k < M)
          R.push_back({k, i, j});
      }
  }
  static int init_TPSA()
  {
    init_E();
    init_R();
    return 0;
  }

  // One line per listed coefficient (the constant term and every non-zero one): the value
  // in fixed notation with 17 decimals, right-aligned in 20 characters, then its exponents.
  std::string print() const
  {
    std::ostringstream out;
    out << std::fixed << std::setprecision(17);
    for (size_t k = 0; k < M; ++k) {
      if (k != 0 && c[k] == T(0))
        continue;
      out << ' ' << std::setw(20) << c[k];
      for (size_t v = 0; v < NV; ++v) out << ' ' << static_cast<int>(E[k][v]);
      out << std::endl;
    }
    return out.str();
  }
  // One line per product rule, as "110 <- 100 010".
  static std::string print_R()
  {
    std::ostringstream out;
    const auto write = [&out](const Exponents &e) {
      for (size_t v = 0; v < NV; ++v) out << static_cast<int>(e[v]);
    };
    for (const ProductTerm &r : R) {
      write(E[r.k]);
      out << " <- ";
      write(E[r.i]);
      out << ' ';
      write(E[r.j]);
      out << std::endl;
    }
    return out.str();
  }

private:
  T c[M];

  // Position of e in E, or M when absent.
  static size_t find(const Exponents &e)
  {
    size_t k = 0;
    while (k < E.size() && E[k] != e) ++k;
    return k < E.size() ? k : M;
  }
};

template <size_t NV, size_t ORDER, typename T>
constinit std::vector<typename TPSA<NV, ORDER, T>::Exponents> TPSA<NV, ORDER, T>::E;
template <size_t NV, size_t ORDER, typename T>
constinit std::vector<typename TPSA<NV, ORDER, T>::ProductTerm> TPSA<NV, ORDER, T>::R;
template <size_t NV, size_t ORDER, typename T>
const T TPSA<NV, ORDER, T>::null = T(0);
template <size_t NV, size_t ORDER, typename T>
T TPSA<NV, ORDER, T>::dummy = T(0);
template <size_t NV, size_t ORDER, typename T>
int TPSA<NV, ORDER, T>::initialized = TPSA<NV, ORDER, T>::init_TPSA();

template <size_t NV, size_t ORDER, typename T>
TPSA<NV, ORDER, T> operator/(const TPSA<NV, ORDER, T> &a, const TPSA<NV, ORDER, T> &b)
{
  TPSA<NV, ORDER, T> quotient(a);
  return quotient /= b;
}

// sqrt(x0 (1 + u)) = sqrt(x0) sum_n binom(1/2, n) u^n up to n = ORDER, by Horner's scheme.
template <size_t NV, size_t ORDER, typename T>
TPSA<NV, ORDER, T> sqrt(const TPSA<NV, ORDER, T> &x)
{
  using Series = TPSA<NV, ORDER, T>;
  const Series u = Series::relative_deviation(x);
  T s[ORDER + 1];
  s[0] = std::sqrt(x[0]);
  for (size_t n = 1; n <= ORDER; ++n)
    s[n] = s[n - 1] * (0.5 - static_cast<double>(n - 1)) / static_cast<double>(n);
  Series r(s[ORDER]);
  for (size_t n = ORDER; n-- > 0;) {
    r *= u;
    r[0] += s[n];
  }
  return r;
}

// First-order cosine: cos(x0) - sin(x0) (x - x0).
template <size_t NV, typename T>
TPSA<NV, 1, T> cos(const TPSA<NV, 1, T> &x)
{
  TPSA<NV, 1, T> u(x);
  u[0] = T(0);
  TPSA<NV, 1, T> r(-std::sin(x[0]));
  r *= u;
  r[0] += std::cos(x[0]);
  return r;
}

// The instances in use; their tables are built in TPSA.cpp.
extern template class TPSA<3, 6, double>;
extern template class TPSA<3, 5, double>;
extern template class TPSA<3, 4, double>;
extern template class TPSA<3, 3, double>;
extern template class TPSA<2, 6, double>;
extern template class TPSA<2, 5, double>;
extern template class TPSA<2, 4, double>;
extern template class TPSA<2, 3, double>;
extern template class TPSA<3, 1, double>;
