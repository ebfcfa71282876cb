// The Python module Halvetra.  Each family of classes has its own interface file under
// wrappers/; they are included in the order of their numeric prefixes.
%module(directors="1") Halvetra

%{
#define SWIG_FILE_WITH_INIT
%}

%include <std_string.i>
%include <stdint.i>

%include "all_wrappers.i"
