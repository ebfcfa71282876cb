#include "element/Visitor.hh"

// The destructors anchor the two tables of virtual operations in this file.
Visitor::~Visitor() = default;
ConstVisitor::~ConstVisitor() = default;

// A kind whose class is not in the library yet: no object of it can exist, so its
// placeholder is never called.  It is weak, and gives way to the forwarding default
// that the kind's own .cpp defines with HLV_VISITED_AS_ELEMENT once the class is there.
#define HLV_NOT_YET_VISITED(KIND)                                                             \
  __attribute__((weak)) void Visitor::visit(KIND *) {}                                       \
  __attribute__((weak)) void ConstVisitor::visit(const KIND *) {}
HLV_NOT_YET_VISITED(Screen)
