// The relativistic module functions.  Their small vectors cross as numpy arrays through
// the StaticVector conversions of 003_arrays.i, which apply only to declarations that
// follow them: hence this file's place after the conventions.
//
//   lorentz_boost_matrix(beta)               (4, 4) array
//   relativistic_velocity_addition(b1, b2)   (3, 1) array
//   lorentz_boost(beta, X)                   X a 4-vector: (4, 1) array;
//                                            X a FourVector pointer object: a new one
// A 3- or 4-vector argument is an array of shape (N), (N, 1) or (1, N), or a number v
// standing for (v, ..., v).
%{
#include "core/Lorentz.hh"
%}

namespace HLV {
StaticVector<4> lorentz_boost(const StaticVector<3> &beta, const StaticVector<4> &X);
FourVector lorentz_boost(const StaticVector<3> &beta, const FourVector &X);
StaticMatrix<4, 4> lorentz_boost_matrix(const StaticVector<3> &beta);
StaticVector<3> relativistic_velocity_addition(const StaticVector<3> &beta1,
                                               const StaticVector<3> &beta2);
}
