#pragma once
// Gathers what the screens of a beam line recorded, nested lattices and volumes included,
// ordered by S: one bunch per screen (its first; an empty bunch at S = 0 for a screen
// that recorded nothing) or each screen's whole beam.  Beams without bunches have no S: they come
// first.  Equal keys keep the order of the walk.  The records are copied, not changed.
#include "beam/Beam.hh"
#include "element/Visitor.hh"

#include <vector>

class ScreenCollector : public ConstVisitor {
public:
  explicit ScreenCollector(bool bunch_mode) : bunch_mode(bunch_mode) {}

  using ConstVisitor::visit;
  void visit(const Screen *screen) override;
  // A volume's screens through its records (in the volume's order; in bunch mode only
  // the records that hold a bunch); nothing placed inside it is visited.
  void visit(const Volume *volume) override;

  // The list of the mode, sorted in place.
  std::vector<Bunch6d> &get_bunches();
  std::vector<Beam> &get_beams();

private:
  std::vector<Beam> beams;
  std::vector<Bunch6d> bunches;
  bool bunch_mode;   // true: one bunch per screen
};
