// Visitors: Visitor (held by shared pointer, the base of UserVisitor, 150_user.i) and
// ConstVisitor (a value class).  Lattice.accept takes either interface.  A walk is not
// guarded against Python errors of its own: an exception thrown by a visit ends the walk
// and reaches the caller of accept.
%{
#include "element/Visitor.hh"
%}

HLV_SHARED_CLASS(Visitor)

// The kinds that have a visit of their own are held by shared pointer (their family files
// say so again): their proxies convert to the visits' arguments through their holders.
%shared_ptr(Lattice)
%shared_ptr(TrackingOptions)   // the second base of Volume
%shared_ptr(Volume)
%shared_ptr(SBend)
%shared_ptr(Screen)
%shared_ptr(Sextupole)
%shared_ptr(Multipole)
%shared_ptr(Quadrupole)

// A Python subclass of UserVisitor receives every element through its one forwarded
// visit (150_user.i): the kinds' overloads stay the library's.
%feature("nodirector") Visitor::visit(Volume *);
%feature("nodirector") Visitor::visit(SBend *);
%feature("nodirector") Visitor::visit(Screen *);
%feature("nodirector") Visitor::visit(Sextupole *);
%feature("nodirector") Visitor::visit(Multipole *);
%feature("nodirector") Visitor::visit(Quadrupole *);
%feature("nodirector") Visitor::visit(TimeDependent_Field *);

%include "element/Visitor.hh"
