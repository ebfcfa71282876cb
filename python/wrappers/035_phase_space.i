// Bunch statistics records: Bunch6d_info and Bunch6dT_info, plain values whose fields are
// read-write attributes; get_bunch_info reads chosen fields through a %-token format as a
// column array.  The phase-space and statistics methods of the bunches themselves
// (get_phase_space, set_phase_space, get_info, the matrix constructors) are declared with
// the bunch classes and take the array conversions of 003_arrays.i.
%{
#include "beam/Bunch6d_info.hh"
#include "beam/Bunch6dT_info.hh"
%}

%include "beam/Bunch6d_info.hh"
%include "beam/Bunch6dT_info.hh"
