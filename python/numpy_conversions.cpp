#include "numpy_conversions.hh"

#include "exception_policy.hh"
#include "interpreter_lock.hh"

#include "core/HugePages.hh"
#include "core/ParallelFor.hh"
#include "core/Storage.hh"
#include "core/Settings.hh"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// Copies of fewer elements run on the calling thread: handing them to the pool costs more
// than the copy.
constexpr size_t inline_copy_limit = size_t(1) << 15;

// Owns one reference; released on every path, always with the interpreter lock held.
class Ref {
public:
  explicit Ref(PyObject *p) : p(p) {}
  ~Ref() { Py_XDECREF(p); }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  PyArrayObject *array() const { return reinterpret_cast<PyArrayObject *>(p); }
  PyObject *release()
  {
    PyObject *r = p;
    p = nullptr;
    return r;
  }
  explicit operator bool() const { return p != nullptr; }

private:
  PyObject *p;
};


// Runs copy(i0, i1) over the items [0, n), each of `item_size` elements: on the calling
// thread when small, else split over the thread pool.  The interpreter lock is given up
// for the copy only when both buffers are the call's own (`owned`): another Python thread
// could otherwise change or free the array being read while the copy runs.
template <typename Copy>
void copy_items(size_t n, size_t item_size, bool owned, Copy copy)
{
  if (n == 0)
    return;
  if (item_size == 0 || n <= inline_copy_limit / item_size) {
    copy(size_t(0), n);
    return;
  }
  const auto run = [&] {
    parallel_for(HLV::number_of_threads, size_t(0), n,
                 [&copy](size_t, size_t i0, size_t i1) { copy(i0, i1); });
  };
  if (!owned)
    return run();
  // Pool workers never need the interpreter lock for a copy, but another thread may hold
  // the parallel-loop mutex while its workers call into Python: waiting for that mutex
  // with the lock held would deadlock.
  HlvUnlocked unlocked;
  run();
}

// Whether numpy's conversion of `obj` is a new array of its own (a cast or aligned copy)
// that nothing else can reach, rather than `obj` itself or a view of its data.
bool is_own_copy(PyObject *obj, PyArrayObject *converted)
{
  return reinterpret_cast<PyObject *>(converted) != obj && PyArray_BASE(converted) == nullptr &&
         PyArray_CHKFLAGS(converted, NPY_ARRAY_OWNDATA) && Py_REFCNT(converted) == 1;
}

// numpy's conversion of an ndarray to an aligned array of the element type with
// min_dims..max_dims dimensions; numpy casts only under its safe rule and copies only
// when it must.  nullptr with numpy's error set when it refuses.
PyObject *as_array(PyObject *obj, int type, int min_dims, int max_dims)
{
  return PyArray_FromAny(obj, PyArray_DescrFromType(type), min_dims, max_dims,
                         NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSUREARRAY, nullptr);
}

size_t extent(PyArrayObject *a, int axis) { return static_cast<size_t>(PyArray_DIM(a, axis)); }

// Offsets are signed: a reversed view has negative strides.
npy_intp offset(size_t i, npy_intp stride) { return static_cast<npy_intp>(i) * stride; }

template <typename T>
const T &element(const char *base, npy_intp at)
{
  return *reinterpret_cast<const T *>(base + at);
}

// Reads a 1-D or 2-D array in row order into out[0 .. size).
template <typename T>
void read_row_order(PyArrayObject *a, T *out)
{
  const char *base = PyArray_BYTES(a);
  const npy_intp s0 = PyArray_STRIDE(a, 0);
  if (PyArray_NDIM(a) == 1) {
    for (size_t i = 0, n = extent(a, 0); i < n; ++i) out[i] = element<T>(base, offset(i, s0));
    return;
  }
  const npy_intp s1 = PyArray_STRIDE(a, 1);
  const size_t rows = extent(a, 0), cols = extent(a, 1);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) *out++ = element<T>(base, offset(i, s0) + offset(j, s1));
}

size_t element_count(PyArrayObject *a)
{
  return static_cast<size_t>(PyArray_SIZE(a));
}

PyObject *new_array(int ndim, npy_intp *dims, int type)
{
  return PyArray_SimpleNew(ndim, dims, type);
}

// A new C-ordered array of the given shape holding `values` in row order.
template <typename T>
PyObject *array_of(const T *values, int ndim, npy_intp *dims, int type)
{
  PyObject *a = new_array(ndim, dims, type);
  if (!a)
    return nullptr;
  T *out = static_cast<T *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(a)));
  const size_t n = static_cast<size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject *>(a)));
  std::copy(values, values + n, out);
  return a;
}

// A number where a vector is expected: an object that Python treats as a number.
bool is_number(PyObject *obj) { return PyNumber_Check(obj); }

void refuse_non_vector(const char *scalar_kind)
{
  PyErr_SetString(PyExc_TypeError, (std::string("expected a vector array or a ") + scalar_kind).c_str());
}

// A number where a real vector is expected; false with the error set otherwise.
bool real_scalar_from_pyobject(PyObject *obj, double &x)
{
  if (!is_number(obj)) {
    refuse_non_vector("real scalar");
    return false;
  }
  x = PyFloat_AsDouble(obj);
  return !(x == -1.0 && PyErr_Occurred());
}

// The real-vector conversions share everything but the shape rule of 2-D arrays.
template <typename Vector>
bool real_vector_from_pyobject(PyObject *obj, Vector &v, bool two_d_must_be_a_line)
{
  if (!PyArray_Check(obj)) {
    double x;
    if (!real_scalar_from_pyobject(obj, x))
      return false;
    v.resize(1);
    v[0] = x;
    return true;
  }
  Ref a(as_array(obj, NPY_DOUBLE, 1, 2));
  if (!a)
    return false;
  if (two_d_must_be_a_line && PyArray_NDIM(a.array()) == 2 && extent(a.array(), 0) != 1 &&
      extent(a.array(), 1) != 1) {
    PyErr_SetString(PyExc_ValueError, "expected a vector array");
    return false;
  }
  v.resize(element_count(a.array()));
  read_row_order(a.array(), v.data());
  return true;
}

} // namespace

bool matrix_from_pyobject(PyObject *obj, MatrixNd &m)
{
  try {
    if (!PyArray_Check(obj)) {
      const double x = PyFloat_AsDouble(obj);
      if (x == -1.0 && PyErr_Occurred())
        return false;
      m.resize(1, 1);
      m(0, 0) = x;
      return true;
    }
    Ref converted(as_array(obj, NPY_DOUBLE, 1, 2));
    if (!converted)
      return false;
    PyArrayObject *a = converted.array();
    // A one-dimensional array is one row.
    const bool one_row = PyArray_NDIM(a) == 1;
    const size_t rows = one_row ? 1 : extent(a, 0);
    const size_t cols = one_row ? extent(a, 0) : extent(a, 1);
    const npy_intp s0 = one_row ? 0 : PyArray_STRIDE(a, 0);
    const npy_intp s1 = PyArray_STRIDE(a, one_row ? 0 : 1);
    const char *base = PyArray_BYTES(a);
    HLV::require_storage(cols, sizeof(double));   // so that a row's bytes cannot overflow
    HLV::require_storage(rows, cols * sizeof(double));
    m.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    double *dest = m.data();
    HLV::advise_huge_pages(dest, rows * cols * sizeof(double));
    copy_items(rows, cols, is_own_copy(obj, a), [=](size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) {
        double *row = dest + i * cols;
        for (size_t j = 0; j < cols; ++j) row[j] = element<double>(base, offset(i, s0) + offset(j, s1));
      }
    });
    return true;
  } catch (...) {
    set_python_error_from_current_exception();
    return false;
  }
}

bool matrix_rows_from_pyobject(PyObject *obj, MatrixRows &rows, MatrixNd &copy)
{
  if (PyArray_Check(obj)) {
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(obj);
    if (PyArray_NDIM(a) == 2 && PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a) &&
        PyArray_ISALIGNED(a) && PyArray_IS_C_CONTIGUOUS(a)) {
      rows = MatrixRows(reinterpret_cast<const double *>(PyArray_DATA(a)), extent(a, 0), extent(a, 1));
      return true;
    }
  }
  if (!matrix_from_pyobject(obj, copy))
    return false;
  rows = MatrixRows(copy);
  return true;
}

PyObject *matrix_to_pyarray(const MatrixNd &m)
{
  const size_t rows = static_cast<size_t>(m.rows()), cols = static_cast<size_t>(m.cols());
  npy_intp dims[2] = {m.rows(), m.cols()};
  Ref result(new_array(2, dims, NPY_DOUBLE));
  if (!result)
    return nullptr;
  try {
    char *base = PyArray_BYTES(result.array());
    const npy_intp s0 = PyArray_STRIDE(result.array(), 0), s1 = PyArray_STRIDE(result.array(), 1);
    const double *src = m.data();
    copy_items(rows, cols, false, [=](size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        for (size_t j = 0; j < cols; ++j)
          *reinterpret_cast<double *>(base + offset(i, s0) + offset(j, s1)) = src[i * cols + j];
    });
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  return result.release();
}

PyObject *matrix_to_pyarray(MatrixNd &&m)
{
  if (static_cast<size_t>(m.size()) <= inline_copy_limit)
    return matrix_to_pyarray(static_cast<const MatrixNd &>(m));
  MatrixNd *owned = nullptr;
  try {
    owned = new MatrixNd(std::move(m));
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  PyObject *owner = PyCapsule_New(owned, nullptr, [](PyObject *capsule) {
    delete static_cast<MatrixNd *>(PyCapsule_GetPointer(capsule, nullptr));
  });
  if (!owner) {
    delete owned;
    return nullptr;
  }
  npy_intp dims[2] = {owned->rows(), owned->cols()};
  PyObject *a = PyArray_SimpleNewFromData(2, dims, NPY_DOUBLE, owned->data());
  if (!a) {
    Py_DECREF(owner);
    return nullptr;
  }
  // The array takes the capsule's reference, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(a), owner) < 0) {
    Py_DECREF(a);
    return nullptr;
  }
  return a;
}

PyObject *matrices_to_pyarray(const std::vector<MatrixNd> &ms)
{
  if (ms.size() == 1)
    return matrix_to_pyarray(ms.front());
  const size_t k = ms.size();
  const size_t rows = k ? static_cast<size_t>(ms.front().rows()) : 0;
  const size_t cols = k ? static_cast<size_t>(ms.front().cols()) : 0;
  npy_intp dims[3] = {static_cast<npy_intp>(k), static_cast<npy_intp>(rows),
                      static_cast<npy_intp>(cols)};
  Ref result(new_array(3, dims, NPY_DOUBLE));
  if (!result)
    return nullptr;
  try {
    char *base = PyArray_BYTES(result.array());
    const npy_intp *s = PyArray_STRIDES(result.array());
    const npy_intp s0 = s[0], s1 = s[1], s2 = s[2];
    const MatrixNd *list = ms.data();
    copy_items(k, rows * cols, false, [=](size_t m0, size_t m1) {
      for (size_t n = m0; n < m1; ++n) {
        const MatrixNd &M = list[n];
        const size_t r = static_cast<size_t>(M.rows()), c = static_cast<size_t>(M.cols());
        for (size_t i = 0; i < rows; ++i)
          for (size_t j = 0; j < cols; ++j)
            *reinterpret_cast<double *>(base + offset(n, s0) + offset(i, s1) + offset(j, s2)) =
              i < r && j < c ? M(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j))
                             : std::numeric_limits<double>::quiet_NaN();
      }
    });
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  return result.release();
}

bool vectornd_from_pyobject(PyObject *obj, VectorNd &v)
{
  try {
    return real_vector_from_pyobject(obj, v, true);
  } catch (...) {
    set_python_error_from_current_exception();
    return false;
  }
}

bool vector_from_pyobject(PyObject *obj, std::vector<double> &v)
{
  try {
    return real_vector_from_pyobject(obj, v, false);
  } catch (...) {
    set_python_error_from_current_exception();
    return false;
  }
}

bool complex_vector_from_pyobject(PyObject *obj, std::vector<std::complex<double>> &v)
{
  try {
    if (!PyArray_Check(obj)) {
      if (!is_number(obj)) {
        refuse_non_vector("real scalar");   // the binding's text for complex vectors too
        return false;
      }
      const Py_complex z = PyComplex_AsCComplex(obj);
      if (z.real == -1.0 && PyErr_Occurred())
        return false;
      v.assign(1, std::complex<double>(z.real, z.imag));
      return true;
    }
    Ref a(as_array(obj, NPY_CDOUBLE, 1, 2));
    if (!a)
      return false;
    v.resize(element_count(a.array()));
    read_row_order(a.array(), v.data());
    return true;
  } catch (...) {
    set_python_error_from_current_exception();
    return false;
  }
}

bool static_vector_from_pyobject(PyObject *obj, double *values, size_t N)
try {
  if (!PyArray_Check(obj)) {
    double x;
    if (!real_scalar_from_pyobject(obj, x))
      return false;
    std::fill(values, values + N, x);
    return true;
  }
  Ref converted(as_array(obj, NPY_DOUBLE, 1, 2));
  if (!converted)
    return false;
  PyArrayObject *a = converted.array();
  const bool ok = PyArray_NDIM(a) == 1
                    ? extent(a, 0) == N
                    : (extent(a, 0) == N && extent(a, 1) == 1) || (extent(a, 0) == 1 && extent(a, 1) == N);
  if (!ok) {
    PyErr_SetString(PyExc_ValueError,
                    ("expected a vector with " + std::to_string(N) + " elements").c_str());
    return false;
  }
  read_row_order(a, values);
  return true;
} catch (...) {
  set_python_error_from_current_exception();
  return false;
}

PyObject *column_to_pyarray(const double *values, size_t n)
{
  npy_intp dims[2] = {static_cast<npy_intp>(n), 1};
  return array_of(values, 2, dims, NPY_DOUBLE);
}

PyObject *column_to_pyarray(const std::complex<double> *values, size_t n)
{
  npy_intp dims[2] = {static_cast<npy_intp>(n), 1};
  return array_of(values, 2, dims, NPY_CDOUBLE);
}

PyObject *flat_to_pyarray(const double *values, size_t n)
{
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  return array_of(values, 1, dims, NPY_DOUBLE);
}

PyObject *flat_to_pyarray(const std::complex<double> *values, size_t n)
{
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  return array_of(values, 1, dims, NPY_CDOUBLE);
}

PyObject *table_to_pyarray(const double *values, size_t rows, size_t cols)
{
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return array_of(values, 2, dims, NPY_DOUBLE);
}

PyArrayObject *mesh_array_from_pyobject(PyObject *obj, int rank, bool complex_values)
{
  if (!PyArray_Check(obj)) {
    static const char *const texts[] = {"Expected a one-dimensional NumPy array",
                                        "Expected a two-dimensional NumPy array",
                                        "Expected a three-dimensional NumPy array"};
    PyErr_SetString(PyExc_TypeError, texts[rank - 1]);
    return nullptr;
  }
  return reinterpret_cast<PyArrayObject *>(
    as_array(obj, complex_values ? NPY_CDOUBLE : NPY_DOUBLE, rank, rank));
}

bool mesh_array_converts(PyObject *obj, int rank, bool complex_values)
{
  if (!PyArray_Check(obj))
    return false;
  PyObject *a = as_array(obj, complex_values ? NPY_CDOUBLE : NPY_DOUBLE, rank, rank);
  if (!a) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(a);
  return true;
}

namespace {

template <typename T>
void read_mesh(PyArrayObject *a, T *out)
{
  const int rank = PyArray_NDIM(a);
  if (rank <= 2) {
    read_row_order(a, out);
    return;
  }
  const char *base = PyArray_BYTES(a);
  const npy_intp *s = PyArray_STRIDES(a);
  const size_t n0 = extent(a, 0), n1 = extent(a, 1), n2 = extent(a, 2);
  for (size_t i = 0; i < n0; ++i)
    for (size_t j = 0; j < n1; ++j)
      for (size_t k = 0; k < n2; ++k)
        *out++ = element<T>(base, offset(i, s[0]) + offset(j, s[1]) + offset(k, s[2]));
}

template <typename T>
PyObject *mesh_values(const T *values, int rank, const size_t *extents, int type)
{
  npy_intp dims[3];
  for (int a = 0; a < rank; ++a) dims[a] = static_cast<npy_intp>(extents[a]);
  return array_of(values, rank, dims, type);
}

} // namespace

void read_mesh_values(PyArrayObject *a, double *out) { read_mesh(a, out); }
void read_mesh_values(PyArrayObject *a, std::complex<double> *out) { read_mesh(a, out); }

PyObject *mesh_values_to_pyarray(const double *values, int rank, const size_t *extents)
{
  return mesh_values(values, rank, extents, NPY_DOUBLE);
}

PyObject *mesh_values_to_pyarray(const std::complex<double> *values, int rank, const size_t *extents)
{
  return mesh_values(values, rank, extents, NPY_CDOUBLE);
}
