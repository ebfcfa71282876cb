#pragma once
// The visitor that Python subclasses: every element it is handed reaches the one
// operation visit(std::shared_ptr<Element>), which the subclass overrides.
//
// stop_at(e) records an element; the walk ends right after e has been visited (the flag
// rises then, and stays up until stop_at is called again).
#include "element/Visitor.hh"

#include <memory>

class UserVisitor : public Visitor {
public:
  UserVisitor() = default;

  using Visitor::visit;
  // Hand the element over by its own shared pointer; an element not owned by one, or none,
  // is refused.
  void visit(Element *e) override;
  void visit(Lattice *l) override;
  bool should_stop() const override { return stop_flag; }
  virtual void visit(std::shared_ptr<Element> e);

  void stop_at(const Element *e)
  {
    stop_element = e;
    stop_flag = false;
  }

protected:
  // Raises the flag when `e` is the recorded element; every path into the element visit
  // (the kind-specific ones of a subclass included) ends here.
  void visited(const Element *e) { stop_flag = stop_flag || (stop_element && e == stop_element); }

private:
  const Element *stop_element = nullptr;
  bool stop_flag = false;
};
