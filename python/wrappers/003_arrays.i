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
//   meshes (Mesh1d .. ComplexMesh3d, their _LINT/_CINT forms)   an ndarray of exactly the
//                            mesh's dimensions, axis a the mesh's index a; anything else
//                            "Expected a one-dimensional NumPy array" ("two-", "three-")
// Results:
//   MatrixNd                 (rows, cols) float64, always two-dimensional
//   std::vector<MatrixNd>    (r, c) for one matrix, (k, r, c) for k, (0, 0, 0) for none
//   VectorNd, std::vector<double>, complex vectors   column (n, 1)
//   StaticVector<N>          column (N, 1);   StaticMatrix<R, C>   (R, C)
//   meshes                   an array of the mesh's dimensions (float64 or complex128)
// Candidates of overloaded functions that take arrays are tried after those that take
// objects, numbers or texts at the same position; each kind of array has its own rank in
// the trial order (SWIG keeps only one of two candidates of equal rank).
%{
#include "numpy_conversions.hh"

#include "src-numtools/TMesh1d.hh"
#include "src-numtools/TMesh2d.hh"
#include "src-numtools/TMesh3d.hh"
%}

// The trial test of an overload candidate: an array, or anything numeric.
%define HLV_ARRAY_TYPECHECK(RANK, TYPES...)
%typemap(typecheck, precedence=RANK, noblock=1) TYPES {
  $1 = PyArray_Check($input) || PyNumber_Check($input) ? 1 : 0;
}
%enddef

// A conversion failed: a MemoryError names the call, as every allocation failure does.
%define HLV_CONVERSION_FAILED
{ name_the_call_in_memory_error("$symname"); SWIG_fail; }
%enddef

// Argument typemaps for a type converted by `bool CONVERT(PyObject *, TYPE &)`.
%define HLV_ARRAY_ARGUMENT(RANK, CONVERT, TYPE...)
%feature("novaluewrapper") TYPE;
%typemap(in, noblock=1) TYPE const & (TYPE temp) {
  if (!CONVERT($input, temp)) HLV_CONVERSION_FAILED
  $1 = &temp;
}
%typemap(in, noblock=1) TYPE {
  if (!CONVERT($input, $1)) HLV_CONVERSION_FAILED
}
HLV_ARRAY_TYPECHECK(RANK, TYPE const &, TYPE)
%enddef

// Result typemaps for a type converted by `PyObject *CONVERT(TYPE const &)`.
%define HLV_ARRAY_RESULT(CONVERT, TYPE...)
%feature("novaluewrapper") TYPE;
%typemap(out, noblock=1) TYPE {
  $result = CONVERT($1);
  if (!$result) HLV_CONVERSION_FAILED
}
%typemap(out, noblock=1) TYPE const & {
  $result = CONVERT(*$1);
  if (!$result) HLV_CONVERSION_FAILED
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

HLV_ARRAY_ARGUMENT(1090, matrix_from_pyobject, MatrixNd)
HLV_ARRAY_RESULT(matrix_to_pyarray, MatrixNd)
// A matrix returned by value is the wrapper's own: its storage becomes the array's.
%typemap(out, noblock=1) MatrixNd {
  $result = matrix_to_pyarray(std::move($1));
  if (!$result) HLV_CONVERSION_FAILED
}
HLV_ARRAY_RESULT(matrices_to_pyarray, std::vector< MatrixNd >)

HLV_ARRAY_ARGUMENT(1091, vectornd_from_pyobject, VectorNd)
HLV_ARRAY_RESULT(hlv_column_of, VectorNd)

HLV_ARRAY_ARGUMENT(1092, vector_from_pyobject, std::vector< double >)
HLV_ARRAY_RESULT(hlv_column_of, std::vector< double >)

HLV_ARRAY_ARGUMENT(1093, complex_vector_from_pyobject, std::vector< std::complex< double > >)
HLV_ARRAY_RESULT(hlv_column_of, std::vector< std::complex< double > >)

// Fixed-size vectors of N doubles, spelt as the library's declarations spell them.
%define HLV_STATIC_VECTOR(RANK, N)
HLV_ARRAY_ARGUMENT(RANK, static_vector_from_pyobject, StaticVector< N >)
HLV_ARRAY_ARGUMENT(RANK, static_vector_from_pyobject, StaticVector< N, double >)
HLV_ARRAY_RESULT(static_vector_to_pyarray, StaticVector< N >)
HLV_ARRAY_RESULT(static_vector_to_pyarray, StaticVector< N, double >)
%enddef

HLV_STATIC_VECTOR(1080, 3)
HLV_STATIC_VECTOR(1081, 4)
HLV_ARRAY_RESULT(static_matrix_to_pyarray, StaticMatrix< 4, 4 >)

// Meshes; the trial test converts the array (complex 2-D and 3-D meshes decide between the
// candidates of the RF field maps this way).
%define HLV_MESH(RANK, TYPE...)
%feature("novaluewrapper") TYPE;
%typemap(in, noblock=1) TYPE const & (TYPE temp) {
  if (!mesh_from_pyobject($input, temp)) SWIG_fail;
  $1 = &temp;
}
%typemap(typecheck, precedence=RANK, noblock=1) TYPE const & {
  $1 = mesh_array_converts($input, mesh_rank< TYPE >(), mesh_is_complex< TYPE >()) ? 1 : 0;
}
HLV_ARRAY_RESULT(mesh_to_pyarray, TYPE)
%enddef

HLV_MESH(1101, Mesh1d)
HLV_MESH(1101, Mesh1d_LINT)
HLV_MESH(1101, Mesh1d_CINT)
HLV_MESH(1111, ComplexMesh1d)
HLV_MESH(1111, ComplexMesh1d_LINT)
HLV_MESH(1111, ComplexMesh1d_CINT)
HLV_MESH(1102, Mesh2d)
HLV_MESH(1112, ComplexMesh2d)
HLV_MESH(1103, Mesh3d)
HLV_MESH(1113, ComplexMesh3d)
