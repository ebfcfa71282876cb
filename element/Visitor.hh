#pragma once
// Double dispatch over the elements of a beam line.  An element's accept_ calls the one
// visit overload of its own kind (the macro HLV_ACCEPTS_VISITORS in element/Element.hh);
// a kind with an overload of its own forwards to visit(Element*) by default, so that a
// visitor overriding only that one sees every element but lattices.  A lattice visits
// itself, then walks its elements, asking should_stop() before each one; a volume's
// accept_ visits the volume alone (its own accept walks its placed elements).
//
// The forwarding defaults need the kind's class complete: each kind's .cpp defines them
// with HLV_VISITED_AS_ELEMENT(Kind).
class Element;
class Lattice;
class Volume;
class SBend;
class Screen;
class Sextupole;
class Multipole;
class Quadrupole;
class TimeDependent_Field;

class Visitor {
public:
  virtual ~Visitor();
  virtual void visit(Element *) {}
  virtual void visit(Lattice *) {}
  virtual void visit(Volume *e);
  virtual void visit(SBend *e);
  virtual void visit(Screen *e);
  virtual void visit(Sextupole *e);
  virtual void visit(Multipole *e);
  virtual void visit(Quadrupole *e);
  virtual void visit(TimeDependent_Field *e);
  virtual bool should_stop() const { return false; }
};

class ConstVisitor {
public:
  virtual ~ConstVisitor();
  virtual void visit(const Element *) {}
  virtual void visit(const Lattice *) {}
  virtual void visit(const Volume *e);
  virtual void visit(const SBend *e);
  virtual void visit(const Screen *e);
  virtual void visit(const Sextupole *e);
  virtual void visit(const Multipole *e);
  virtual void visit(const Quadrupole *e);
  virtual void visit(const TimeDependent_Field *e);
  virtual bool should_stop() const { return false; }
};

#define HLV_VISITED_AS_ELEMENT(KIND)                                                          \
  void Visitor::visit(KIND *e) { visit(static_cast<Element *>(e)); }                         \
  void ConstVisitor::visit(const KIND *e) { visit(static_cast<const Element *>(e)); }
