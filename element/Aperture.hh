#pragma once
// The transverse aperture every element carries: half-sizes in mm (-1 = unset) and a
// shape.  One point test serves every caller (exit checks, particle tests, scripts).
#include <cmath>
#include <limits>
#include <string>

class Aperture {
public:
  enum Shape : int { NONE = 0, RECTANGULAR = 1, CIRCULAR = 2 };   // CIRCULAR: an ellipse

  double rx = -1.0;   // mm
  double ry = -1.0;   // mm
  int shape = NONE;

  virtual ~Aperture() = default;

  // rx, ry in m; ry = -1 takes rx.  An unknown shape name changes nothing.
  void set_aperture(double rx_m, double ry_m = -1.0, const std::string &shape_name = "circular");
  // "circular", "rectangular" or "none"; any other name writes an error line and keeps
  // the shape.  Returns whether the name was accepted.
  bool set_aperture_shape(const std::string &shape_name);
  std::string get_aperture_shape() const;
  double get_aperture_area() const;   // m^2

  // Inside strictly; on the boundary or with a NaN coordinate, outside.  The ellipse is
  // tested multiplied out, without a division.
  bool is_point_inside_aperture(double x, double y) const
  {
    if (lets_everything_through())
      return true;
    if (shape == RECTANGULAR)
      return rx > std::fabs(x) && ry > std::fabs(y);
    return rx * rx * ry * ry > x * x * ry * ry + y * y * rx * rx;
  }
  bool contains(double x, double y) const { return is_point_inside_aperture(x, y); }
  // No shape, or a half-size unset: no point is outside.
  bool lets_everything_through() const { return shape == NONE || rx == -1.0 || ry == -1.0; }
};
