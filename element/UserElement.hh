#pragma once
// An element whose tracking a script supplies: track and btrack move a whole bunch in
// place, and the bunch's S then advances (or falls back) by the element's length [m].
// There are no steps: no kicks, no transport-table samples and no exit aperture, whatever
// the step counts, effects and aperture say.  The binding ties a Python subclass to it.
#include "element/Element.hh"
#include "element/TransportTable.hh"

class UserElement : public Element {
public:
  explicit UserElement(double length = 0.0) : length(finite_length(length)) {}
  HLV_CONCRETE_ELEMENT(UserElement)

  TransportTable track_beam(Beam &beam, bool backward = false) override;
  double get_length() const override { return length; }

  // Redeclared so that a script's subclass that leaves them out reaches these (through
  // its own class, not back into itself).
  void set_width(double w) override { Element::set_width(w); }
  void set_height(double h) override { Element::set_height(h); }
  double get_width() const override { return Element::get_width(); }
  double get_height() const override { return Element::get_height(); }

  // To be overridden: write their error line and leave the bunch as it is.
  virtual void track(Bunch6d &bunch);
  virtual void btrack(Bunch6d &bunch);

protected:
  double length;   // m
};
