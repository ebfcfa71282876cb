// TransportTable: the log of bunch statistics taken along a beam line, a value owned by
// its proxy.  Scripts fill it from bunches and beams, merge tables, and read it as one
// numpy array: (samples, values) for one bunch, (bunches, samples, values) for several,
// (0, 0, 0) when empty.  Rows of a bunch that a sample did not hold read NaN.
%{
#include "element/TransportTable.hh"
%}

// The row lists are the library's; appending a table copies it (t.append(t) doubles t).
%ignore TransportTable::bunch6d_rows;
%ignore TransportTable::bunch6dT_rows;

%include "element/TransportTable.hh"
