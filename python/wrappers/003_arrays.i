// numpy arrays at the boundary: one set of typemaps for every family.  The conversions
// themselves are in python/numpy_conversions.hh, which interface files may also call
// directly.
//
// Arguments (by value or const reference):
//   MatrixNd                 array of 1 or 2 dimensions (1-D of n: one row, 1 x n), or a
//                            number (1 x 1); lists are refused with Python's float error
//   VectorNd                 array of 1 dimension, or 2 with an extent 1; or a number
//   std::vector<double>      array of 1 or 2 dimensions, read in row order; or a number
//   std::vector<std::complex<double>>  as above, cast to complex128
//   StaticVector<3>, <4>     array of shape (N), (N, 1) or (1, N); a number v gives (v, .., v)
// Results:
//   MatrixNd                 (rows, cols) float64, always two-dimensional
//   std::vector<MatrixNd>    (r, c) for one matrix, (k, r, c) for k, (0, 0, 0) for none
//   VectorNd, std::vector<double>, complex vectors   column (n, 1)
//   StaticVector<N>          column (N, 1);   StaticMatrix<R, C>   (R, C)
// Candidates of overloaded functions that take arrays are tried after those that take
// objects, numbers or texts at the same position.
%{
#include "numpy_conversions.hh"
%}

// The trial test of an overload candidate: an array, or anything numeric.
%define HLV_ARRAY_TYPECHECK(TYPES...)
%typemap(typecheck, precedence=SWIG_TYPECHECK_DOUBLE_ARRAY, noblock=1) TYPES {
  $1 = PyArray_Check($input) || PyNumber_Check($input) ? 1 : 0;
}
%enddef

// Argument typemaps for a type converted by `bool CONVERT(PyObject *, TYPE &)`.
%define HLV_ARRAY_ARGUMENT(CONVERT, TYPE...)
%feature("novaluewrapper") TYPE;
%typemap(in, noblock=1) TYPE const & (TYPE temp) {
  if (!CONVERT($input, temp)) SWIG_fail;
  $1 = &temp;
}
%typemap(in, noblock=1) TYPE {
  if (!CONVERT($input, $1)) SWIG_fail;
}
HLV_ARRAY_TYPECHECK(TYPE const &, TYPE)
%enddef

// Result typemaps for a type converted by `PyObject *CONVERT(TYPE const &)`.
%define HLV_ARRAY_RESULT(CONVERT, TYPE...)
%feature("novaluewrapper") TYPE;
%typemap(out, noblock=1) TYPE {
  $result = CONVERT($1);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) TYPE const & {
  $result = CONVERT(*$1);
  if (!$result) SWIG_fail;
}
%enddef

%{
// Column arrays of the library's vectors.
template <typename Vector>
static PyObject *hlv_column_of(const Vector &v)
{
  return column_to_pyarray(v.data(), static_cast<size_t>(v.size()));
}
%}

HLV_ARRAY_ARGUMENT(matrix_from_pyobject, MatrixNd)
HLV_ARRAY_RESULT(matrix_to_pyarray, MatrixNd)
HLV_ARRAY_RESULT(matrices_to_pyarray, std::vector< MatrixNd >)

HLV_ARRAY_ARGUMENT(vectornd_from_pyobject, VectorNd)
HLV_ARRAY_RESULT(hlv_column_of, VectorNd)

HLV_ARRAY_ARGUMENT(vector_from_pyobject, std::vector< double >)
HLV_ARRAY_RESULT(hlv_column_of, std::vector< double >)

HLV_ARRAY_ARGUMENT(complex_vector_from_pyobject, std::vector< std::complex< double > >)
HLV_ARRAY_RESULT(hlv_column_of, std::vector< std::complex< double > >)

// Fixed-size vectors of N doubles, spelt as the library's declarations spell them.
%define HLV_STATIC_VECTOR(N)
HLV_ARRAY_ARGUMENT(static_vector_from_pyobject, StaticVector< N >)
HLV_ARRAY_ARGUMENT(static_vector_from_pyobject, StaticVector< N, double >)
HLV_ARRAY_RESULT(static_vector_to_pyarray, StaticVector< N >)
HLV_ARRAY_RESULT(static_vector_to_pyarray, StaticVector< N, double >)
%enddef

HLV_STATIC_VECTOR(3)
HLV_STATIC_VECTOR(4)
HLV_ARRAY_RESULT(static_matrix_to_pyarray, StaticMatrix< 4, 4 >)
