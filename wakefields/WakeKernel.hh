#pragma once
// The kernel that the binned wake convolution (WakeBinning.hh) convolves the profiles
// with.  Charges are deposited linearly on nodes delta apart and the potentials read back
// linearly, so node j stands for charge spread over the two bins beside it with the weight
// of a hat.  The kernel k nodes behind a node is the wake averaged over the distances
// between a charge and the charge k nodes ahead of it: over [(k - 1) delta, (k + 1) delta]
// with the hat's weight, centred on k delta.  For a node's own charge (k = 0) only the
// charge ahead acts: the average runs over [0, delta] with the weight falling from 1 to 0,
// half a hat.  This is exact for a line charge linear within each bin, whatever the wake
// does within a bin; a wake linear within the bins gives its values at the nodes, and the
// own node w(0-) / 2 as delta goes to 0, the w(0) of a point charge.  A wake that changes
// within a bin (the resistive wall within s0 of the source, the fits of iris structures
// near it, a table finer than the bins) is thus felt as the charge spread over the bins
// feels it, where its value at the node would count the whole bin at the distance of the
// node: 30 to 1400 times the loss of a resistive pipe at the default bins.
//
// The averages are Gauss-Legendre sums over pieces that resolve the wake (WakeShape):
// the piece that starts at the source is summed in the variable sqrt(s), which takes the
// root-type terms that the wakes of fits and walls have there; pieces grow geometrically
// from the wake's near scale (the wake changes within it close to the source and, beyond
// it, over lengths of the order of the distance); pieces are cut at the multiples of a step
// (a table's nodes, a fraction of a mode's wavelength) and at the end of a wake that is 0
// beyond.  Every interval of one bin is summed on its own, on the thread pool in blocks,
// and the sums combined in order: the same bits for any thread count.
#include "core/Settings.hh"
#include "element/InterruptibleBlocks.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

// What the averages over the bins must resolve of a wake, in metres behind the source.
struct WakeShape {
  // Within this distance of the source the wake changes; beyond, it changes over lengths
  // of the order of the distance itself (powers, roots, exponentials of roots).  0: no
  // such scale.
  double near = 0.0;
  // The wake is smooth only between the multiples of this step (a table's nodes), or
  // changes within it anywhere (a fraction of a mode's wavelength).
  double step = std::numeric_limits<double>::infinity();
  // Beyond this distance the wake is 0 (a table's last node).
  double end = std::numeric_limits<double>::infinity();
  // Between the cuts the wake is a polynomial of degree 3 at most (a table, linear or
  // cubic): three points per piece are exact.
  bool polynomial = false;
};

namespace wake_kernel {

// A quadrature rule on [0, 1]: nodes and weights.
struct Rule {
  std::vector<double> x, w;
};
// Gauss-Legendre rules of 8, 4 and 3 points, and the 8-point rule in sqrt(s) (s = v^2 on
// [0, 1]: nodes v_i^2, weights 2 v_i w_i), for the piece that starts at the source.
const Rule &rule8();
const Rule &rule4();
const Rule &rule3();
const Rule &root_rule();

// The rule of the piece [a, a + length] of a wake of that shape: in sqrt(s) at the source;
// three points on a polynomial; four where a wake that changes over lengths of the order
// of the distance is at least four times the piece's length away from the source (the sum
// is then good to about 1e-10); else eight.
inline const Rule &rule_for(double a, double length, const WakeShape &shape)
{
  if (a == 0.0)
    return root_rule();
  if (shape.polynomial)
    return rule3();
  return shape.near > 0.0 && a >= 4.0 * length ? rule4() : rule8();
}

// Cuts of [lo, hi] into pieces (lo and hi included, sorted): lo, the near scale times
// powers of two, the multiples of the step before the end, the end, hi.  An interval that
// would take more than max_pieces pieces of the step takes max_pieces equal ones.
void cuts_of(double lo, double hi, const WakeShape &shape, std::vector<double> &cuts);
constexpr size_t max_pieces = 4096;

} // namespace wake_kernel

// The averages of `count` wakes at once, with the scratch they need kept from call to call.
class WakeKernel {
public:
  // out[c][k], k = 0 .. nbins: the average of wake c around node k, delta [m] apart;
  // wakes(s, values) writes the `count` wakes at s [m] (s < 0) into values.  With delta 0
  // (a bunch of no length, one node) the kernel is the wakes at s = 0, the point charge's.
  template <typename Wakes>
  void average(double delta, size_t nbins, const WakeShape &shape, size_t count, const Wakes &wakes,
               std::vector<double> *const *out);

  static constexpr size_t max_wakes = 3;

private:
  static constexpr size_t block = 64;   // intervals per block of work
  // Per interval m (covering [m delta, (m + 1) delta]) and wake: the moment of the wake
  // with the weight tau, the fraction of the interval (the one with 1 - tau goes straight
  // into the kernel).
  std::vector<double> rising;

  // The two moments of interval m of the `count` wakes.
  template <typename Wakes>
  static void interval(size_t m, double delta, const WakeShape &shape, size_t count, const Wakes &wakes,
                       std::vector<double> &cuts, double *falling, double *rising);
};

template <typename Wakes>
void WakeKernel::interval(size_t m, double delta, const WakeShape &shape, size_t count, const Wakes &wakes,
                          std::vector<double> &cuts, double *falling, double *rising)
{
  std::fill(falling, falling + count, 0.0);
  std::fill(rising, rising + count, 0.0);
  const double lo = static_cast<double>(m) * delta, hi = static_cast<double>(m + 1) * delta;
  if (!(lo < shape.end))
    return;
  wake_kernel::cuts_of(lo, hi, shape, cuts);
  double values[max_wakes] = {};
  for (size_t p = 0; p + 1 < cuts.size(); ++p) {
    const double a = cuts[p], length = cuts[p + 1] - a;
    const wake_kernel::Rule &rule = wake_kernel::rule_for(a, length, shape);
    for (size_t i = 0; i < rule.x.size(); ++i) {
      const double s = a + length * rule.x[i], weight = length / delta * rule.w[i], tau = (s - lo) / delta;
      wakes(-s, values);
      for (size_t c = 0; c < count; ++c) {
        falling[c] += weight * (1.0 - tau) * values[c];
        rising[c] += weight * tau * values[c];
      }
    }
  }
}

template <typename Wakes>
void WakeKernel::average(double delta, size_t nbins, const WakeShape &shape, size_t count, const Wakes &wakes,
                         std::vector<double> *const *out)
{
  if (!(delta > 0.0)) {
    double values[max_wakes] = {};
    wakes(0.0, values);
    for (size_t c = 0; c < count; ++c)
      std::fill(out[c]->begin(), out[c]->end(), values[c]);
    return;
  }
  const size_t intervals = nbins + 1;
  rising.resize(intervals * count);
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1);
  std::vector<std::vector<double>> cuts(nthreads);
  interruptible_blocks(nthreads, (intervals + block - 1) / block, [&](size_t thread, size_t b) {
    double falling[max_wakes];
    for (size_t m = b * block; m < std::min(intervals, (b + 1) * block); ++m) {
      interval(m, delta, shape, count, wakes, cuts[thread], falling, &rising[m * count]);
      for (size_t c = 0; c < count; ++c)
        (*out[c])[m] = falling[c];
    }
  });
  for (size_t c = 0; c < count; ++c)
    for (size_t k = 1; k <= nbins; ++k)
      (*out[c])[k] += rising[(k - 1) * count + c];
}
