/*
 * Turns the raw pointers of a walk into shared ones for the single overridable visit, then
 * compares each with the stop element.
 */
#include "lattice/UserVisitor.hh"

#include "core/Messages.hh"
#include "lattice/Lattice.hh"

#include <stdexcept>

namespace {

std::shared_ptr<Element> owned(Element *e)
{
  if (!e)
    throw std::invalid_argument("UserVisitor::visit() needs an element");
  return e->shared_from_this();
}

} // namespace

void UserVisitor::visit(Element *e)
{
  visit(owned(e));
  // Skipped if the override throws, so the stop flag stays as it was.
  visited(e);
}

void UserVisitor::visit(Lattice *l)
{
  visit(owned(l));
  visited(l);
}

void UserVisitor::visit(std::shared_ptr<Element>)
{
  HLV::error() << "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n";
}
