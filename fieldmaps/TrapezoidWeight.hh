#pragma once
// The composite trapezoid rule over n equally spaced nodes: every node weighs one spacing
// except the two ends, which weigh half of one.  Summed over the nodes of a face, the
// product of the weights of its two axes makes an edge node count a half and a corner a
// quarter, so the sum integrates a smooth function at second order in the spacing.
#include <cstddef>

inline double trapezoid_weight(size_t l, size_t n) { return n > 1 && (l == 0 || l + 1 == n) ? 0.5 : 1.0; }
