#pragma once
// The S position [m] of one element inside a beam line: the sum of the lengths of the
// elements a walk meets before the target (identity, not equality).  A nested lattice adds
// nothing itself, its elements do; the walk ends, at every depth, once the target is met.
// One walk per object: the flag is never lowered and S never reset.
#include "element/Visitor.hh"

class Surveyor : public ConstVisitor {
public:
  explicit Surveyor(const Element *target) : target(target) {}

  using ConstVisitor::visit;
  void visit(const Element *e) override;
  void visit(const Lattice *l) override;
  bool should_stop() const override { return found; }

  double get_S() const { return S; }
  bool target_found() const { return found; }

private:
  double S = 0.0;   // m
  const Element *target;
  bool found = false;
};
