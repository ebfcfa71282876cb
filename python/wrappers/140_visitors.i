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

// stop_at takes the element proxy itself.
%ignore UserVisitor::stop_at(const Element *);
%extend UserVisitor {
  // The walk ends right after `element` has been visited.
  void stop_at(const std::shared_ptr<Element> &element) { $self->stop_at(element.get()); }
}

%include "element/Visitor.hh"
%include "element/UserVisitor.hh"
