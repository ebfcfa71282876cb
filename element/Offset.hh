#pragma once
// The misalignment of one placed element: the element's own frame (origin [mm] and a unit
// rotation) given in its nominal frame, whose origin is the element's nominal entrance on
// the reference axis.  A beam line moves the beam into the element's frame before the
// element tracks it and back afterwards, so an element never sees its own misalignment.
#include "beam/Beam.hh"
#include "core/Frame.hh"

#include <string>

// A random misalignment in m and rad: normal draws with the spreads sx, sy, sz [mm] and
// sroll, spitch, syaw [mrad], the last spread drawn first (the order fixes a seeded
// result); a zero spread draws nothing.
struct Misalignment {
  double x, y, z, roll, pitch, yaw;
};
Misalignment draw_misalignment(double sx, double sy, double sz, double sroll, double spitch, double syaw);

class Offset : public Frame {
public:
  Offset() = default;
  explicit Offset(const Frame &frame) : Frame(frame) {}

  // Replaces the placement: the pivot ("entrance", "center" or "exit" of an element of
  // length L [m]) moves by (dx, dy, dz) [m] and the element turns about it by
  // Rz(roll) Ry(yaw) Rx(pitch) [rad].  Another word is refused with an error line and
  // the placement kept.  Returns whether the placement was set.
  bool set_offsets(double L, double dx, double dy, double dz, double roll, double pitch, double yaw,
                   const std::string &reference);
  // Replaces the rotation only, about the same pivot.
  bool set_angles(double L, double roll, double pitch, double yaw, const std::string &reference);
  void remove_offsets() { *this = Offset(); }
  bool is_neutral() const;

  // Carry every particle of the beam from the nominal frame onto the plane z = S [m] of
  // the element frame, and back.  Lost particles are moved, not drifted: in the element
  // frame their S_lost is the element-local z [m] of the loss.
  void lab_to_element_frame(Beam &beam, double S) const;
  void element_to_lab_frame(Beam &beam, double S) const;
};
