#pragma once
// A field that the beam meets only in part: cut off at an element's end, or at a volume's
// plane, where it is still strong.  The beam misses the rest of it and leaves with the
// kick of the cut: out of a solenoid's field, a rotation that no whole field gives (Busch's
// theorem), and an emittance that grows with it.  Runs warn, once each, when the field on
// an element's axis is cut where it is still above field_cut_warning_fraction of its peak
// there.
#include <string>

class Element;

inline constexpr double field_cut_warning_fraction = 0.01;

// The magnitude of a field at a cut as a fraction of its peak, for the electric and the
// magnetic part alike: the larger fraction of the two counts.
struct FieldCut {
  double E = 0.0, B = 0.0;             // at the cut
  double peak_E = 0.0, peak_B = 0.0;   // along the axis

  // Raises the peaks to the magnitudes e and b where they are larger (NaN is never larger).
  void see(double e, double b)
  {
    if (e > peak_E)
      peak_E = e;
    if (b > peak_B)
      peak_B = b;
  }
  // 0 for a part whose peak is 0; NaN at the cut counts as no field.
  double fraction() const
  {
    const double fE = peak_E > 0.0 && E > 0.0 ? E / peak_E : 0.0;
    const double fB = peak_B > 0.0 && B > 0.0 ? B / peak_B : 0.0;
    return fE > fB ? fE : fB;
  }
  bool warns() const { return fraction() > field_cut_warning_fraction; }
};

// How the warnings name an element: its kind as scripts know it, and its name in quotes
// when it has one ("Solenoid 'S1'").
std::string element_label(const Element &e);
// A fraction as the warnings give it: "3.8 %".
std::string as_percentage(double fraction);
