#pragma once
// Helpers shared by the validation and sampling passes of the bunch generator.
#include "beam/Bunch6dT_Generator.hh"
#include "beam/Distributions.hh"
#include "beam/ParticleStorage.hh"
#include "beam/ParticleT.hh"
#include "core/MatrixNd.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace generator_detail {

inline constexpr double sqrt3 = 1.7320508075688772;
inline constexpr double sqrt5 = 2.23606797749979;
inline constexpr double two_pi = 2.0 * std::numbers::pi;
// Every distribution is sampled through a table of this many points.
inline constexpr unsigned long table_points = 1001;
// Uniform numbers per particle: x, y and the longitudinal profile, then the momenta.
inline constexpr size_t uniform_dimensions = 7;
// Rows are sampled in tiles of this many, their uniform numbers made together.
inline constexpr size_t tile_rows = 256;

using Tile = std::array<std::array<double, uniform_dimensions>, tile_rows>;

// The uniform numbers of a generation, row i and dimension d.  Halton points are made
// from the row index, on any thread; the other sequences and randu, which give their
// numbers one after the other, are drawn into a matrix first.
class Uniforms {
public:
  Uniforms(const Bunch6dT_Generator &g, size_t N);
  // Rows i0 … i1−1 (at most tile_rows of them), dimensions d0 … d1−1, into tile[i − i0][d].
  void fill(size_t i0, size_t i1, size_t d0, size_t d1, Tile &tile) const;

private:
  std::vector<uint32_t> halton;   // the bases, when the points are made from the index
  MatrixNd drawn;
};

// body(i, u) for the rows i0 … i1−1, u[d] holding the row's uniform numbers of dimensions
// d0 <= d < d1 (none without U).  The body returns 0 for a row done and a failure code
// otherwise; the rows stop at the first failure, whose code is returned (0 if none).
template <typename Body>
int for_rows(size_t i0, size_t i1, const Uniforms *U, size_t d0, size_t d1, Body body)
{
  Tile tile;
  for (size_t t0 = i0; t0 < i1; t0 += tile_rows) {
    const size_t t1 = std::min(i1, t0 + tile_rows);
    if (U)
      U->fill(t0, t1, d0, d1, tile);
    for (size_t i = t0; i < t1; ++i)
      if (const int code = body(i, tile[i - t0].data()))
        return code;
  }
  return 0;
}

// for_rows over all N rows on the thread pool: each chunk of rows stops at its first
// failure, and the code of the earliest failing row is returned.  Rows depend only on
// their own numbers, so the bunch is the same for any thread count.
template <typename Body>
int for_each_row(size_t N, const Uniforms *U, size_t d0, size_t d1, Body body)
{
  const size_t threads = std::max<size_t>(HLV::number_of_threads, 1);
  std::vector<int> failure(threads, 0);
  parallel_for(threads, size_t(0), N,
               [&](size_t chunk, size_t i0, size_t i1) { failure[chunk] = for_rows(i0, i1, U, d0, d1, body); });
  for (const int code : failure)
    if (code)
      return code;
  return 0;
}

// for_each_row over the rows alone.
template <typename Body>
int for_each_row(size_t N, Body body)
{
  return for_each_row(N, nullptr, 0, 0, [&](size_t i, const double *) { return body(i); });
}

// Writes the reason of a failed pass and returns false.
inline bool fail(const std::string &message)
{
  HLV::error() << message;
  return false;
}

// A sampled coordinate: the table's inverse cumulative distribution times a scale.
struct Profile {
  InverseCDF inverse;
  double scale = 1.0;
  double operator()(double u) const { return inverse(u) * scale; }
};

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

// Makes the N particles of the empty vector `particles`, on the thread pool: X, Y, Z, t0
// (Z for a cathode and t0 otherwise are 0) from dimensions 0 to 2, mass, Q, N (nmacro)
// and the row id, for a record that passed prepare_space_parameters; x, y and the
// longitudinal coordinate also go to `sampled`, column by column (3N values).  False
// after an error line, the vector left empty, when a coordinate is not finite.
bool sample_space_distribution(const Bunch6dT_Generator &g, ParticleVector<ParticleT> &particles, size_t N,
                               const Uniforms &U, double *sampled);

// Sets Px, Py and Pz from dimensions 3 to 6, for a record that passed
// prepare_momentum_parameters.  False after an error line when a particle cannot be given
// the requested momentum or a momentum is not finite.
bool sample_momentum_distribution(const Bunch6dT_Generator &g, ParticleT *p, size_t N, const Uniforms &U);

} // namespace generator_detail
