#pragma once
// Phase-space input: the helpers with which both bunch kinds read a matrix of one row per
// particle.
#include "beam/ParticleStorage.hh"
#include "core/MatrixNd.hh"
#include "core/ParallelFor.hh"
#include "core/ShapeError.hh"
#include "core/Settings.hh"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace phase_space {

// The id of a row without an id column: its index, clamped to the 32-bit range.
inline int32_t row_id(size_t row) { return row > size_t(INT32_MAX) ? INT32_MAX : int32_t(row); }

// An id read from a matrix: truncated toward zero and clamped to the 32-bit range; NaN
// gives the row index.
inline int32_t id_from(double value, size_t row)
{
  if (std::isnan(value))
    return row_id(row);
  if (!(value > double(INT32_MIN)))
    return INT32_MIN;
  if (!(value < double(INT32_MAX)))
    return INT32_MAX;
  return int32_t(value);
}

// Resizes the particles to the matrix's rows (appending default particles) and calls
// fill(particle, row values, row index) for every row on the thread pool.  The appended
// particles are constructed and filled in one pass.
template <typename P, typename Fill>
void fill_rows(ParticleVector<P> &particles, const MatrixRows &M, Fill fill)
{
  const size_t rows = M.rows, kept = std::min(particles.size(), rows);
  HLV::require_storage(rows, sizeof(P));
  particles.resize_in_place(rows, [&M, &fill](P &p, size_t i) { fill(p, M.row(i), i); });
  parallel_for(HLV::number_of_threads, size_t(0), kept, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      fill(particles[i], M.row(i), i);
  });
}

// The rows appended to a bunch must carry the species columns: a narrower matrix (with
// rows) is refused before the bunch changes.
inline void check_append_width(const MatrixNd &M, size_t least, const char *operation)
{
  const size_t cols = size_t(M.cols());
  if (M.rows() != 0 && cols < least)
    throw ShapeError(std::string(operation) + " requires a matrix of " + std::to_string(least) + " or more columns",
                     M.rows(), M.cols());
}

} // namespace phase_space
