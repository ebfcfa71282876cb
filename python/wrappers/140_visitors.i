// Visitors: Visitor (held by shared pointer, the base of UserVisitor), ConstVisitor (a
// value class) and UserVisitor.  Lattice.accept takes either interface.  A walk is not
// guarded against Python errors of its own: an exception thrown by a visit ends the walk
// and reaches the caller of accept.
%{
#include "element/UserVisitor.hh"
#include "element/Visitor.hh"
%}

HLV_SHARED_CLASS(Visitor)
HLV_SHARED_CLASS(UserVisitor)

// The kinds that have a visit of their own are held by shared pointer (their family files
// say so again): their proxies convert to the visits' arguments through their holders.
%shared_ptr(Lattice)
%shared_ptr(SBend)
%shared_ptr(Screen)
%shared_ptr(Sextupole)
%shared_ptr(Multipole)
%shared_ptr(Quadrupole)

// stop_at takes the element proxy itself.
%ignore UserVisitor::stop_at(const Element *);
%extend UserVisitor {
  // The walk ends right after `element` has been visited.
  void stop_at(const std::shared_ptr<Element> &element) { $self->stop_at(element.get()); }
}

%include "element/Visitor.hh"
%include "element/UserVisitor.hh"
