#pragma once
// The distance beyond a magnet's end at which its on-axis field has fallen to a threshold:
// the root of g on the upstream side, g(x) > 0 near the magnet and < 0 far from it.
#include <functional>

// The fraction of a loop's or a solenoid's centre field below which its field is cut.
inline constexpr double fringe_cut_fraction = 1e-4;

// Steps back from x = 0 by `step` until g is no longer positive, then refines the root on
// that bracket with Brent's method (relative tolerance 1e-6, at most 1000 iterations).
// Returns the distance -root [mm]; 0 when g is not positive at 0 or the search fails.
double fringe_extent(const std::function<double(double)> &g, double step);
