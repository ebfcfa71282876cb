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
// so the import fails with ImportError (never by ending the process).
%init %{
  if (_import_array() < 0) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_ImportError, "numpy's array interface could not be imported");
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
