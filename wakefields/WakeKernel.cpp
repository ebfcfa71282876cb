/*
 * Builds the quadrature rules on [0, 1] and the cut points with which WakeKernel::interval sums a
 * wake over one bin. Each rule is a constant made on first use, which C++ does once even when
 * several threads ask together. cuts_of fills the caller's vector, and each pair of neighbouring
 * cuts then becomes one piece with its own rule.
 */
#include "wakefields/WakeKernel.hh"

#include <boost/math/quadrature/gauss.hpp>

namespace wake_kernel {

namespace {

// Boost keeps the non-negative nodes of [-1, 1] (0 first for an odd count); mapped to [0, 1].
template <unsigned N>
Rule gauss_legendre()
{
  using G = boost::math::quadrature::gauss<double, N>;
  Rule r;
  for (size_t i = 0; i < G::abscissa().size(); ++i) {
    // Weights are halved because the interval shrinks from length 2 to 1, so they sum to 1.
    const double x = G::abscissa()[i], w = G::weights()[i] / 2.0;
    // The middle node is its own mirror image; the pair below would count it twice.
    if (x == 0.0) {
      r.x.push_back(0.5), r.w.push_back(w);
      continue;
    }
    r.x.push_back((1.0 - x) / 2.0), r.w.push_back(w);
    r.x.push_back((1.0 + x) / 2.0), r.w.push_back(w);
  }
  return r;
}

Rule in_root(const Rule &r)
{
  Rule root;
  for (size_t i = 0; i < r.x.size(); ++i) {
    root.x.push_back(r.x[i] * r.x[i]);
    root.w.push_back(2.0 * r.x[i] * r.w[i]);
  }
  return root;
}

} // namespace

const Rule &rule8()
{
  static const Rule r = gauss_legendre<8>();
  return r;
}

const Rule &rule4()
{
  static const Rule r = gauss_legendre<4>();
  return r;
}

const Rule &rule3()
{
  static const Rule r = gauss_legendre<3>();
  return r;
}

const Rule &root_rule()
{
  static const Rule r = in_root(rule8());
  return r;
}

void cuts_of(double lo, double hi, const WakeShape &shape, std::vector<double> &cuts)
{
  cuts.clear();
  cuts.push_back(lo);
  // The near scale times 2^k, k >= 0, inside (lo, hi).
  if (shape.near > 0.0 && std::isfinite(shape.near)) {
    // Starts at the last doubling not beyond lo: near 3 and lo 10 give k = 1, so 6 is skipped and
    // 12 is the first cut.
    int k = lo > shape.near ? std::max(0, std::ilogb(lo / shape.near)) : 0;
    for (double c = std::ldexp(shape.near, k); c < hi && std::isfinite(c); c = std::ldexp(shape.near, ++k))
      if (c > lo)
        cuts.push_back(c);
  }
  // The multiples of the step inside (lo, hi) and before the end, or max_pieces equal
  // pieces there when they are more.
  const double top = std::min(hi, shape.end);
  if (shape.step > 0.0 && std::isfinite(shape.step) && top > lo) {
    const double first = std::floor(lo / shape.step) + 1.0, last = std::ceil(top / shape.step) - 1.0;
    // n inner cuts make n + 1 pieces: lo 0.5, top 2.2 and step 1 give first 1, last 2, three
    // pieces.
    if (last - first + 2.0 > static_cast<double>(max_pieces)) {
      for (size_t j = 1; j < max_pieces; ++j)
        cuts.push_back(lo + (top - lo) * (static_cast<double>(j) / static_cast<double>(max_pieces)));
    } else {
      for (double j = first; j <= last; j += 1.0) {
        const double c = j * shape.step;
        // Rounding in the product can put c on or past an end.
        if (c > lo && c < top)
          cuts.push_back(c);
      }
    }
  }
  if (shape.end > lo && shape.end < hi)
    cuts.push_back(shape.end);
  cuts.push_back(hi);
  std::sort(cuts.begin(), cuts.end());
  // A doubled near scale can equal a multiple of the step, which would leave a piece of length 0.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
}

} // namespace wake_kernel
