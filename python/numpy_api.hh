#pragma once
// numpy's C interface for every translation unit of the module.  The table of numpy's
// functions is imported once, in the generated wrapper (which defines
// HALVETRA_NUMPY_IMPORT before the first inclusion); every other source shares it.
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL HALVETRA_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef HALVETRA_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
