// Random and quasi-random sampling (randu, qrand, qrandn), the Twiss records and the
// quasi-random matched bunch Bunch6d_QR.  The Twiss constructors of Bunch6d and Bunch6dT
// are wrapped with the bunches.  Matrices come back as (rows, columns) float64 arrays.
%{
#include "beam/QuasiRandom.hh"
#include "beam/TwissBunch.hh"
%}

// The Python functions pass their arguments to the module's own, which supply the defaults
// and report wrong counts with the overload text.
%feature("python:cdefaultargs") randu;
%feature("python:cdefaultargs") qrand;
%feature("python:cdefaultargs") qrandn;
%feature("python:cdefaultargs") Bunch6d_QR;

%include "beam/QuasiRandom.hh"
%include "beam/TwissBunch.hh"
