#pragma once
// Helpers shared by the validation and sampling passes of the bunch generator.
#include "beam/Distributions.hh"
#include "core/MatrixNd.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <numbers>
#include <string>
#include <valarray>

namespace generator_detail {

inline constexpr double sqrt3 = 1.7320508075688772;
inline constexpr double sqrt5 = 2.23606797749979;
inline constexpr double two_pi = 2.0 * std::numbers::pi;
// Every distribution is sampled through a table of this many points.
inline constexpr unsigned long table_points = 1001;

// body(i) for every row i of a bunch matrix, on the thread pool: the rows of a sampling
// pass depend only on their own uniform draws, so the bunch is the same for any count.
template <typename Body>
void for_each_row(Eigen::Index N, Body body)
{
  parallel_for(HLV::number_of_threads, Eigen::Index(0), N, [&](size_t, Eigen::Index i0, Eigen::Index i1) {
    for (Eigen::Index i = i0; i < i1; ++i)
      body(i);
  });
}

// Writes the reason of a failed pass and returns false.
inline bool fail(const std::string &message)
{
  HLV::error() << message;
  return false;
}

// N samples of the table's distribution from column `column` of the uniform matrix R.
inline std::valarray<double> draw(const MatrixNd &table, const MatrixNd &R, unsigned long column)
{
  return randPDF(table, R, column, false);
}

inline bool is_radial(const std::string &d)
{
  return d == "radial-uniform" || d == "radial-gaussian" || d == "radial-parabola" || d == "radial-plateau";
}

inline bool accepted_for_momentum(const std::string &d, bool transverse)
{
  if (d == "gaussian" || d == "uniform" || d == "parabola" || d == "plateau" || d == "isotropic" || d == "fd_300")
    return true;
  return transverse && is_radial(d);
}

} // namespace generator_detail
