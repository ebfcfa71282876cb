#pragma once
// Matrices of numbers in [0, 1), one row per sample and one column per coordinate:
// pseudo-random (randu), from a low-discrepancy sequence (qrand), and quasi-random
// standard normal numbers cut at +-5 (qrandn).
#include "core/MatrixNd.hh"

#include <cstddef>
#include <string>

// N x M uniform numbers from a private MT19937 seeded by one raw draw of the global
// engine, filled column by column; the global engine advances by exactly one output.
MatrixNd randu(size_t N = 1, size_t M = 1);

// Row i is the i-th point of the M-dimensional sequence "halton", "reversehalton",
// "niederreiter" or "sobol"; every call starts the sequence afresh.  An unknown name is
// reported and Halton is used.  A dimension the sequence does not offer (0, or above 1229
// for both Halton variants, 12 for Niederreiter, 40 for Sobol) is reported and gives an
// empty matrix: N x 0 for dimension 0, 0 x 0 otherwise.
MatrixNd qrand(size_t N = 1, size_t M = 1, const std::string &name = "halton");

// qrand mapped column by column through the inverse cumulative distribution of the unit
// Gaussian tabulated on [-5, 5].
MatrixNd qrandn(size_t N = 1, size_t M = 1, const std::string &name = "halton");
