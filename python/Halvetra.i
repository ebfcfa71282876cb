// The Python module Halvetra.  Each family of classes has its own interface file under
// wrappers/; they are included in the order of their numeric prefixes.  The conventions
// that every family relies on (errors, object lifetime, numpy arrays) come first:
// wrappers/001_errors.i to 003_arrays.i.
%module(directors="1") Halvetra

%{
#define SWIG_FILE_WITH_INIT
#define HALVETRA_NUMPY_IMPORT
#include "numpy_api.hh"
%}

// numpy's array interface is imported once; without it the module cannot exchange arrays,
// so the import fails with ImportError naming numpy's reason (never by ending the process).
%init %{
  if (_import_array() < 0) {
    PyObject *type = 0, *value = 0, *traceback = 0;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *reason = value ? PyObject_Str(value) : 0;
    if (reason)
      PyErr_Format(PyExc_ImportError, "numpy's array interface could not be imported: %U", reason);
    else
      PyErr_SetString(PyExc_ImportError, "numpy's array interface could not be imported");
    Py_XDECREF(reason);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return NULL;
  }
%}

// None where an object is required is a wrong argument like any other: TypeError, not
// ValueError.  The standard typemaps expand this when they are defined, so it precedes
// every typemap that checks for a null reference (the generic ones are redefined in
// wrappers/001_errors.i).
#undef %argument_nullref
#define %argument_nullref(type, name, argn) SWIG_exception_fail(SWIG_TypeError, %argnullref_fmt(type, name, argn))
#undef %variable_nullref
#define %variable_nullref(type, name) SWIG_exception_fail(SWIG_TypeError, %varnullref_fmt(type, name))

%include <std_string.i>
%include <stdint.i>
%include <std_shared_ptr.i>

%include "all_wrappers.i"
