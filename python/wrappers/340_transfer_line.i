// TransferLine: a stretch of beam line given by its Twiss functions, from a matrix or a
// Twiss table file.
//
// Python sees the constructors below, not the library's default arguments: a matrix with
// its reference momentum alone, or with the chromaticities and the momentum compaction
// all three (no form in between).
%{
#include "magnets/TransferLine.hh"
%}

HLV_ELEMENT_CLASS(TransferLine)
// The declaration below leaves out the overrides of Element's pure operations.
%feature("notabstract") TransferLine;

class TransferLine : public Element {
public:
  TransferLine(const MatrixNd &twiss, double P_ref, double DQ1, double DQ2, double ALFA);
  TransferLine(const MatrixNd &twiss, double P_ref);
  TransferLine(const std::string &filename, double P_ref);
  TransferLine(const std::string &filename);
  TransferLine(const TransferLine &other);
  TransferLine();
};

// line.__assign__(other): line becomes a copy of other (tables, reference momentum,
// chromaticities, momentum compaction and the Element part); returns None.
%extend TransferLine {
  void __assign__(const TransferLine &other) { *$self = other; }
}
