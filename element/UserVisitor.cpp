/*
 * Funnels both element and lattice visits into the shared_ptr overload that a script overrides,
 * then passes the raw pointer to visited.
 */
#include "element/UserVisitor.hh"

#include "core/Messages.hh"
#include "lattice/Lattice.hh"

void UserVisitor::visit(Element *e)
{
  visit(e->shared_from_this());
  visited(e);
}

void UserVisitor::visit(Lattice *l)
{
  Element *e = l;
  visit(e->shared_from_this());
  visited(e);
}

void UserVisitor::visit(std::shared_ptr<Element>)
{
  HLV::error() << "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n";
}
