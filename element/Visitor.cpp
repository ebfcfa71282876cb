#include "element/Visitor.hh"

// The destructors anchor the two tables of virtual operations in this file.
Visitor::~Visitor() = default;
ConstVisitor::~ConstVisitor() = default;

// Kinds whose classes are not in the library yet: no object of them can exist, so these
// placeholders are never called.  Each is weak, and gives way to the forwarding default
// that the kind's own .cpp defines with HLV_VISITED_AS_ELEMENT once the class is there.
#define HLV_NOT_YET_VISITED(KIND)                                                             \
  __attribute__((weak)) void Visitor::visit(KIND *) {}                                       \
  __attribute__((weak)) void ConstVisitor::visit(const KIND *) {}
HLV_NOT_YET_VISITED(Screen)
HLV_NOT_YET_VISITED(Sextupole)
HLV_NOT_YET_VISITED(Multipole)
HLV_NOT_YET_VISITED(TimeDependent_Field)
