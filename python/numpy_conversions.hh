#pragma once
// Conversions between numpy arrays and the library's matrices, vectors and fixed-size
// vectors: the one place where the binding reads and makes arrays.
//
// Argument conversions (`..._from_pyobject`) return true on success; on failure they
// return false with a Python error set and leave the destination in an unspecified but
// valid state.  Result conversions (`..._to_pyarray`) return a new reference, or nullptr
// with numpy's error set.  Every function is called with the interpreter lock held.  The
// row copies of large matrices run on the thread pool; they give the lock up meanwhile
// only when they read a copy of their own (numpy's cast of the argument), since another
// Python thread could otherwise change or free the array being read.
//
// Arrays are read through their strides whatever their memory layout (row-major,
// column-major, sliced), and numpy casts other element types only under its safe rule.
#include "numpy_api.hh"

#include "core/MatrixNd.hh"
#include "core/StaticVector.hh"

#include <complex>
#include <cstddef>
#include <type_traits>
#include <vector>

// MatrixNd: an array of 1 or 2 dimensions (1-D of length n gives 1 x n), or a number,
// which gives the 1 x 1 matrix.
bool matrix_from_pyobject(PyObject *obj, MatrixNd &m);
// The rows of the matrix that matrix_from_pyobject would give: a C-contiguous, aligned,
// native float64 array of 2 dimensions is read in place (it must outlive `rows`), anything
// else is converted into `copy`, which `rows` then refers to.
bool matrix_rows_from_pyobject(PyObject *obj, MatrixRows &rows, MatrixNd &copy);
// A new (rows, cols) float64 array; always two-dimensional.
PyObject *matrix_to_pyarray(const MatrixNd &m);
// The same for a matrix result that is not needed any more: the array takes over a large
// matrix's storage instead of copying it (a capsule owns the matrix).
PyObject *matrix_to_pyarray(MatrixNd &&m);
// One matrix gives its (r, c) array, none a (0, 0, 0) array, k >= 2 a (k, r, c) array
// shaped by the first matrix; entries that a smaller matrix lacks are NaN.
PyObject *matrices_to_pyarray(const std::vector<MatrixNd> &ms);

// VectorNd: an array of 1 dimension, or of 2 with one extent 1; a number gives one element.
bool vectornd_from_pyobject(PyObject *obj, VectorNd &v);
// std::vector<double>: an array of 1 or 2 dimensions read in row order; or a number.
bool vector_from_pyobject(PyObject *obj, std::vector<double> &v);
// Complex values: an array that casts safely to complex128 (1 or 2 dimensions, row order);
// or a real or complex number.
bool complex_vector_from_pyobject(PyObject *obj, std::vector<std::complex<double>> &v);

// Column arrays (n, 1) of real or complex values.
PyObject *column_to_pyarray(const double *values, size_t n);
PyObject *column_to_pyarray(const std::complex<double> *values, size_t n);
// A flat (n,) array of real or complex values.
PyObject *flat_to_pyarray(const double *values, size_t n);
PyObject *flat_to_pyarray(const std::complex<double> *values, size_t n);
// A new row-major (rows, cols) float64 array filled from row-major values.
PyObject *table_to_pyarray(const double *values, size_t rows, size_t cols);

// An N-vector: an array of shape (N), (N, 1) or (1, N), or a number v giving (v, ..., v).
bool static_vector_from_pyobject(PyObject *obj, double *values, size_t N);

template <size_t N>
bool static_vector_from_pyobject(PyObject *obj, StaticVector<N> &v)
{
  return static_vector_from_pyobject(obj, v.data, N);
}

// Fixed-size results: an N-vector is an (N, 1) column, an R x C matrix an (R, C) array.
template <size_t N, typename T>
PyObject *static_vector_to_pyarray(const StaticVector<N, T> &v)
{
  return column_to_pyarray(v.data, N);
}

template <size_t R, size_t C>
PyObject *static_matrix_to_pyarray(const StaticMatrix<R, C> &m)
{
  return table_to_pyarray(m.data, R, C);
}

// Meshes (TMesh1d/2d/3d of doubles or complex doubles, and their _LINT/_CINT forms):
// numpy axis a is the mesh's index a, the last one fastest as in the mesh's storage.

// `obj` as an aligned ndarray of exactly `rank` dimensions of float64 or complex128; a new
// reference, or nullptr with the error set: TypeError "Expected a one-dimensional NumPy
// array" ("two-", "three-") when `obj` is no ndarray, numpy's own error otherwise.
PyArrayObject *mesh_array_from_pyobject(PyObject *obj, int rank, bool complex_values);
// The check-only form, for choosing between overloads: no error is left set.
bool mesh_array_converts(PyObject *obj, int rank, bool complex_values);
// Copies the elements of a mesh array in row order.
void read_mesh_values(PyArrayObject *a, double *out);
void read_mesh_values(PyArrayObject *a, std::complex<double> *out);
PyObject *mesh_values_to_pyarray(const double *values, int rank, const size_t *extents);
PyObject *mesh_values_to_pyarray(const std::complex<double> *values, int rank, const size_t *extents);

template <typename Mesh>
constexpr int mesh_rank()
{
  if constexpr (requires(const Mesh &m) { m.size3(); })
    return 3;
  else if constexpr (requires(const Mesh &m) { m.size2(); })
    return 2;
  else
    return 1;
}

template <typename Mesh>
constexpr bool mesh_is_complex()
{
  return std::is_same_v<typename Mesh::value_type, std::complex<double>>;
}

template <typename Mesh>
void mesh_extents(const Mesh &mesh, size_t *extents)
{
  if constexpr (mesh_rank<Mesh>() == 1) {
    extents[0] = mesh.size();
  } else {
    extents[0] = mesh.size1();
    extents[1] = mesh.size2();
    if constexpr (mesh_rank<Mesh>() == 3)
      extents[2] = mesh.size3();
  }
}

template <typename Mesh>
bool mesh_from_pyobject(PyObject *obj, Mesh &mesh)
{
  constexpr int rank = mesh_rank<Mesh>();
  PyArrayObject *a = mesh_array_from_pyobject(obj, rank, mesh_is_complex<Mesh>());
  if (!a)
    return false;
  try {
    const auto n = [a](int axis) { return static_cast<size_t>(PyArray_DIM(a, axis)); };
    if constexpr (rank == 1)
      mesh = Mesh(n(0));
    else if constexpr (rank == 2)
      mesh = Mesh(n(0), n(1));
    else
      mesh = Mesh(n(0), n(1), n(2));
  } catch (...) {
    Py_DECREF(a);
    PyErr_NoMemory();
    return false;
  }
  read_mesh_values(a, mesh.data());
  Py_DECREF(a);
  return true;
}

template <typename Mesh>
PyObject *mesh_to_pyarray(const Mesh &mesh)
{
  size_t extents[3];
  mesh_extents(mesh, extents);
  return mesh_values_to_pyarray(mesh.data(), mesh_rank<Mesh>(), extents);
}
