#pragma once
// What an element placed in a beam line asks of the line that holds it (a lattice or a
// volume) for its own placement operations (element/Element_placement.cpp): the offsets
// of its placement, its removal or replacement, neighbours inserted next to it, and its S
// position.  Each acts on the element's first placement in the holder and writes the
// holder's error line when it refuses (false).  Lengths in m, angles in rad, reference
// "entrance", "center" or "exit".
#include "core/Frame.hh"

#include <memory>
#include <string>

class Element;

class ElementHolder {
public:
  // L: the element's length, which places its centre and exit.
  virtual bool set_offsets_of(const Element *e, double L, double x, double y, double z, double roll, double pitch,
                              double yaw, const std::string &reference) = 0;
  virtual bool set_offsets_of(const Element *e, const Frame &offsets) = 0;
  virtual Frame get_offsets_of(const Element *e) const = 0;
  virtual bool remove_element(const Element *e) = 0;
  // `e` takes the place (and the name) of `old_element`.
  virtual bool replace_element(const Element *old_element, std::shared_ptr<Element> e) = 0;
  // Whether the holder's placements follow one another (a lattice), so that an element
  // has a before and an after to insert into.  Only then are the insertions asked: a
  // holder that places by position alone (a volume) keeps their defaults, which insert
  // nothing.
  virtual bool places_in_sequence() const = 0;
  virtual bool insert_element(const Element *anchor, std::shared_ptr<Element> e, double x, double y, double z,
                              double roll, double pitch, double yaw, const std::string &reference)
  {
    return false;
  }
  virtual bool insert_element_after(const Element *anchor, std::shared_ptr<Element> e, double x, double y, double z,
                                    double roll, double pitch, double yaw, const std::string &reference)
  {
    return false;
  }
  // S [m] of the entrance of the element's placement.
  virtual double get_S_of(const Element *e) const = 0;

protected:
  ~ElementHolder() = default;   // never deleted through the interface
};

// An element's weak reference to a holder, kept as the holder's own class (for the code
// that knows it) and as the interface above (for the element's placement operations).
// Made from the holder's own weak pointer where its class is complete: the lattice's and
// the volume's own code.
template <class Line>
class HolderLink {
public:
  HolderLink() = default;
  HolderLink(const std::weak_ptr<Line> &line) : line(line), holder(line) {}

  std::shared_ptr<Line> lock() const { return line.lock(); }
  std::shared_ptr<ElementHolder> lock_holder() const { return holder.lock(); }
  const std::weak_ptr<Line> &weak() const { return line; }

private:
  std::weak_ptr<Line> line;
  std::weak_ptr<ElementHolder> holder;
};
