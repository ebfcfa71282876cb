// Plasma and electron cooling: the electron fluid Plasma (its mesh, point queries, self
// fields and time evolution), the class-wide cell Plasma.null_cell (cvar.Plasma_null_cell),
// and the beam-line element ElectronCooler, which is both an Element and a Plasma.
//
// plasma.get_self_fields() returns [electric map, magnetic map], two new field-map elements
// over the plasma's box.  apply_momentum_through_dt / _dS take the momentum transfer as a
// float64 array of shape (Nx, Ny, Nz, 3) [MeV/c per electron].  A plasma that is an electron
// cooler held by a lattice that another thread tracks refuses its methods, as elements do.
%{
#include "fieldmaps/Static_Electric_FieldMap.hh"
#include "fieldmaps/Static_Magnetic_FieldMap.hh"
#include "plasma/ElectronCooler.hh"
#include "plasma/Plasma.hh"

#include <cstring>
#include <memory>
#include <utility>

// The momentum transfer of a plasma's nodes from a float64 array (Nx, Ny, Nz, 3): false with
// a Python error set when numpy cannot make such an array of `obj` (its own error) or the
// last axis is not of 3.  `obj` must be an ndarray (the caller refuses anything else).
static bool hlv_transfer_mesh_from_pyarray(PyObject *obj, TMesh3d< StaticVector< 3 > > &mesh)
{
  PyArrayObject *a = reinterpret_cast<PyArrayObject *>(
      PyArray_FromAny(obj, PyArray_DescrFromType(NPY_DOUBLE), 4, 4, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, NULL));
  if (!a)
    return false;
  if (PyArray_DIM(a, 3) != 3) {
    Py_DECREF(a);
    PyErr_SetString(PyExc_ValueError, "the momentum transfer must be an array of shape (Nx, Ny, Nz, 3)");
    return false;
  }
  try {
    mesh = TMesh3d< StaticVector< 3 > >(size_t(PyArray_DIM(a, 0)), size_t(PyArray_DIM(a, 1)), size_t(PyArray_DIM(a, 2)));
  } catch (...) {
    Py_DECREF(a);
    PyErr_NoMemory();
    return false;
  }
  const size_t n = mesh.size1() * mesh.size2() * mesh.size3();
  if (n)
    std::memcpy(static_cast<void *>(mesh.data()), PyArray_DATA(a), n * sizeof(StaticVector< 3 >));
  Py_DECREF(a);
  return true;
}

// The two maps of Plasma::get_self_fields as new shared elements, in a list.
static PyObject *hlv_self_fields_to_pylist(std::pair< Static_Electric_FieldMap, Static_Magnetic_FieldMap > fields)
{
  std::shared_ptr< Element > electric, magnetic;
  try {
    electric = std::make_shared< Static_Electric_FieldMap >(std::move(fields.first));
    magnetic = std::make_shared< Static_Magnetic_FieldMap >(std::move(fields.second));
  } catch (...) {
    set_python_error_from_current_exception("Plasma_get_self_fields");
    return NULL;
  }
  PyObject *e = element_to_pyobject(electric);
  PyObject *b = e ? element_to_pyobject(magnetic) : NULL;
  if (!b) {
    Py_XDECREF(e);
    return NULL;
  }
  return Py_BuildValue("[NN]", e, b);
}
%}

// ---------------------------------------------------------------------------------------
// Plasma.null_cell, cvar.Plasma_null_cell: a bare pointer object of type 'Plasma::Cell *'
// that refers to the cell itself (the cell has no Python class).  Assigning such an object
// copies its four values into the cell; None is refused with TypeError.
%typemap(varin) Plasma::Cell null_cell {
  void *argp = 0;
  int res = SWIG_ConvertPtr($input, &argp, $&descriptor, 0);
  if (!SWIG_IsOK(res)) {
    %variable_fail(res, "Plasma::Cell", "Plasma::null_cell");
  }
  if (!argp) {
    SWIG_exception_fail(SWIG_TypeError,
        "invalid null reference in variable 'Plasma::null_cell' of type 'Plasma::Cell'");
  }
  $1 = *%reinterpret_cast(argp, Plasma::Cell *);
}

// The momentum transfer: a numpy array; anything else is refused with the argument's
// TypeError, None with the null-reference TypeError.
%typemap(in, noblock=1) TMesh3d< StaticVector< 3 > > const & (TMesh3d< StaticVector< 3 > > temp) {
  if ($input == Py_None) {
    %argument_nullref("$type", $symname, $argnum);
  }
  if (!PyArray_Check($input)) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  if (!hlv_transfer_mesh_from_pyarray($input, temp)) HLV_CONVERSION_FAILED
  $1 = &temp;
}

%typemap(out, noblock=1) std::pair< Static_Electric_FieldMap, Static_Magnetic_FieldMap > {
  $result = hlv_self_fields_to_pylist($1);
  if (!$result) SWIG_fail;
}

HLV_SHARED_CLASS(Plasma)
%typemap(check, noblock=1) Plasma *self, const Plasma *self {
  if (hlv_refused_in_foreign_run(dynamic_cast< const Element * >($1), "$symname", false)) SWIG_fail;
}
%ignore Plasma::Plasma(const Plasma &);
%ignore Plasma::operator=;

%include "plasma/Plasma.hh"

// ---------------------------------------------------------------------------------------
HLV_ELEMENT_CLASS(ElectronCooler)
%ignore ElectronCooler::ElectronCooler(const ElectronCooler &);

%include "plasma/ElectronCooler.hh"
