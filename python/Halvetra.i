// The Python module Halvetra.  Each family of classes has its own interface file under
// wrappers/; they are included in the order of their numeric prefixes.
%module(directors="1") Halvetra

%{
#define SWIG_FILE_WITH_INIT
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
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

%include <std_string.i>
%include <stdint.i>

%include "all_wrappers.i"
