// Drifts, beam-position monitors and screens: the elements a first beam line is made of.
%{
#include "magnets/Bpm.hh"
#include "magnets/Drift.hh"
#include "magnets/Screen.hh"
%}

HLV_ELEMENT_CLASS(Drift)
HLV_ELEMENT_CLASS(Bpm)
HLV_ELEMENT_CLASS(Screen)

// The reading is one row of three values: x [mm], y [mm], t [mm/c].
%typemap(out, noblock=1) StaticVector<3> Bpm::get_reading {
  {
    npy_intp dims[1] = {3};
    $result = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (!$result) SWIG_fail;
    double *data = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>($result)));
    for (int k = 0; k < 3; ++k)
      data[k] = $1[k];
  }
}

%include "magnets/Drift.hh"
%include "magnets/Bpm.hh"
%include "magnets/Screen.hh"
