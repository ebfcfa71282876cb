#pragma once
// What every binned effect does to place a particle along its bunch: the fractional bin of
// its coordinate, and whether the particle can be placed at all.
#include "beam/Particle.hh"
#include "beam/ParticleSelector.hh"
#include "beam/ParticleT.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>

// Nodes 0 .. last laid evenly from a bunch's head to its tail along a coordinate that grows
// from head to tail (a time, or -Z).  The bin of a coordinate is (c - head) / (tail - head)
// times last: the product rounds, so the tail can land a hair past `last` and the head a
// hair below 0, where a mesh has no node and the particle would feel nothing.  The bin is
// kept within [0, last].  A bunch that cannot be binned puts everything at node 0: one bin
// holding all its charge.
//
// Cannot be binned: no length, a length that is not a number or overflows, or a length
// whose bins would be subnormal, narrower than the least normal double (2.2e-308) in metres
// (the coordinates are mm or mm/c).  A subnormal length has a reciprocal that overflows and
// would turn every bin into NaN; subnormal bin widths and node positions make every sum
// over the bins crawl (a kick of 2^20 such bins took seconds more than one of 1 mm/c).
// Such a bunch is taken as one of no length, by every binned effect alike (length() below),
// so that the spread cannot be told from none.
class BunchBins {
public:
  // The length from head to tail that `bins` bins take: 0 for a bunch that cannot be binned.
  static double length(double head, double tail, size_t bins)
  {
    const double l = tail - head, per_bin = l / static_cast<double>(std::max<size_t>(bins, 1)) / 1000.0;
    return per_bin >= std::numeric_limits<double>::min() && l <= std::numeric_limits<double>::max() ? l : 0.0;
  }

  BunchBins() = default;
  BunchBins(double head, double tail, size_t last_node)
    : BunchBins(head, length(head, tail, last_node), last_node, 0)
  {
  }
  // Bins over a length already found to bin (or 0).
  static BunchBins over(double head, double span, size_t last_node) { return BunchBins(head, span, last_node, 0); }

  // (c - head) / length is within [0, 1] (to rounding) for any length that bins, so that
  // no node count can make the bin overflow.  Without a length every coordinate is at
  // node 0, also one so far from the head that c - head overflows.
  double operator()(double c) const
  {
    return per_length > 0.0 ? std::clamp((c - head) * per_length * last, 0.0, last) : 0.0;
  }

  // The coordinate of node m.
  double node(size_t m) const { return last > 0.0 ? head + span * (static_cast<double>(m) / last) : head; }

private:
  BunchBins(double head, double span, size_t last_node, int)
    : head(head), span(span), per_length(span > 0.0 ? 1.0 / span : 0.0), last(static_cast<double>(last_node))
  {
  }

  double head = 0.0, span = 0.0, per_length = 0.0, last = 0.0;
};

