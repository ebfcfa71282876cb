#pragma once
// What every mesh evaluation does along one axis: the range test on a fractional node
// index, the split into node and offset, and the linear blend between two nodes.
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>

// True when x lies in [0, n - 1]; a NaN, an infinity or any x on an axis of no node fails,
// so that nothing outside the range ever becomes a node index.
inline bool mesh_axis_contains(double x, size_t n)
{
  return x >= 0.0 && x <= static_cast<double>(n) - 1.0;
}

// Value of the node g(k) of an axis, as a plain value type.
template <typename G>
using mesh_axis_value_t = std::decay_t<std::invoke_result_t<G &, size_t>>;

// Piecewise-linear evaluation along an axis of n nodes at x in [0, n - 1]; g(k) gives the
// value attached to node k.  An axis at its last node drops out: node n is never asked for.
template <typename G>
inline mesh_axis_value_t<G> linear_axis_eval(double x, size_t n, G &&g)
{
  const size_t i = static_cast<size_t>(x);
  const double t = x - static_cast<double>(i);
  if (i + 1 < n)
    return g(i) * (1.0 - t) + g(i + 1) * t;
  return g(i);
}

// Number of nodes of a mesh with the given sizes.  A product that does not fit in size_t
// is refused like any other mesh too large for memory, instead of wrapping round to a small
// storage that the sizes would then overrun.
template <typename... Sizes>
inline size_t mesh_node_count(size_t first, Sizes... rest)
{
  size_t count = first;
  for (const size_t n : {static_cast<size_t>(rest)...})
    if (__builtin_mul_overflow(count, n, &count))
      throw std::length_error("cannot create std::vector larger than max_size()");
  return count;
}
