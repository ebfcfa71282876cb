#pragma once
// Tabulated one-dimensional distributions and inverse-transform sampling.
//
// A table is an n x 2 MatrixNd: column 0 holds equally spaced sample points, column 1 the
// density at each point, normalised so that its Simpson sum with unit spacing (index
// space) is 1.  randPDF integrates the density with the same index-space rule, so the
// cumulative value of the last point is 1 and numbers in [0, 1) cover the whole table.
// The h-functions are the half distributions (x >= 0) used for radii and magnitudes.
#include "core/MatrixNd.hh"

#include <cstddef>
#include <cstdint>
#include <valarray>
#include <vector>

// A zero-filled matrix of `rows` x `cols` given as counts; counts beyond what a matrix can
// index raise std::bad_alloc, as any other allocation that cannot be made.
MatrixNd zero_matrix(size_t rows, size_t cols);

MatrixNd gauss(double sigma, double cut, unsigned long n);
MatrixNd hgauss(double sigma, double cut, unsigned long n);
MatrixNd generalized_gauss(double sigma, double cut, double p, unsigned long n);
MatrixNd generalized_hgauss(double sigma, double cut, double p, unsigned long n);
MatrixNd uniform(double half_width, unsigned long n);
MatrixNd huniform(double width, unsigned long n);
MatrixNd plateau(double length, double rise, unsigned long n);
MatrixNd hplateau(double length, double rise, unsigned long n);
MatrixNd parabola(double sigma, unsigned long n);
MatrixNd hparabola(double sigma, unsigned long n);

// The inverse cumulative distribution of a table, x(C) on the natural cubic spline through
// the points whose cumulative value rises, kept between the two table points around C.  A
// table that cannot be inverted (see randPDF) is reported on the error stream when the
// object is made, and every sample is NaN.  Samples may be drawn from any thread at once.
class InverseCDF {
public:
  InverseCDF() = default;   // no table: every sample is NaN
  explicit InverseCDF(const MatrixNd &table);
  bool valid() const { return !pieces.empty(); }
  // The sample of u, clamped into the cumulative range; NaN for a NaN u.
  double operator()(double u) const;

private:
  // The spline between knots k and k+1 as GSL evaluates it, x + δ(b + δ(c + δd)) at
  // δ = C − C_k, with the bounds of its interval.
  struct Piece {
    double C, x, b, c, d, lo, hi;
  };
  std::vector<Piece> pieces;
  std::vector<double> knots;   // the cumulative values, rising
  double bucket_scale = 0.0;
  // The interval at the low end of each of equal buckets of the cumulative range: the
  // search for a number's interval starts there.
  std::vector<uint32_t> bucket_start;
  size_t interval(double C) const;
};

// One sample per row of U, from column `column` of U mapped through the inverse cumulative
// distribution of `table`.  With `quasi` set, the column is shifted so that row 0 maps to
// the median: u = frac(U(i, c) - U(0, c) + 0.5).  Numbers are clamped into the table's
// cumulative range.  A table that cannot be inverted (fewer than three points with
// distinct cumulative values, negative or undefined densities) is reported on the error
// stream and gives NaN samples.
std::valarray<double> randPDF(const MatrixNd &table, const MatrixNd &U, unsigned long column,
                              bool quasi);
