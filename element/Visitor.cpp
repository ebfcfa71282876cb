#include "element/Visitor.hh"

// The destructors anchor the two tables of virtual operations in this file.
Visitor::~Visitor() = default;
ConstVisitor::~ConstVisitor() = default;

