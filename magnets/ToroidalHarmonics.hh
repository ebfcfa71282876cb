#pragma once
// A magnetic field given as an expansion of its scalar potential in toroidal harmonics,
// around the z axis with the focal ring of radius a in the plane z = 0:
//   Phi = M00 phi + sqrt(D) sum over n, m of Q^m_(n-1/2)(cosh eta) T_nm(xi, phi)   [A],
//   T_nm = Mcc cos(n xi) cos(m phi) + Mcs sin(n xi) cos(m phi) + Msc cos(n xi) sin(m phi)
//          + Mss sin(n xi) sin(m phi),
// with the toroidal coordinates eta, xi, phi of a point and D = cosh eta - cos xi; the field
// is B = -mu0 grad Phi.  n runs over the rows and m over the columns of Mcc; entries of the
// other matrices outside their own shape count as 0.
#include "core/MatrixNd.hh"
#include "core/StaticVector.hh"
#include "element/Boundless.hh"
#include "element/GenericField.hh"
#include "magnets/StaticFields.hh"

#include <vector>

class ToroidalSeries {
public:
  explicit ToroidalSeries(double a = 0.0) : a(a) {}

  double get_a() const { return a; }   // mm
  double M00 = 0.0;                    // A

  void set_Mcc(const MatrixNd &M) { set(Mcc, M); }
  void set_Mcs(const MatrixNd &M) { set(Mcs, M); }
  void set_Msc(const MatrixNd &M) { set(Msc, M); }
  void set_Mss(const MatrixNd &M) { set(Mss, M); }
  const MatrixNd &get_Mcc() const { return Mcc; }
  const MatrixNd &get_Mcs() const { return Mcs; }
  const MatrixNd &get_Msc() const { return Msc; }
  const MatrixNd &get_Mss() const { return Mss; }

  // B [T] at (x, y, z) [mm]; zero on the axis and for a focal radius that is not positive.
  StaticVector<3> field(double x, double y, double z) const;

private:
  // One term with a coefficient that is not zero, with the constant factors of its two
  // Legendre functions: sqrt(pi) Gamma(n + m + 1/2) / (2^(n + 1/2) Gamma(n + 1)) and
  // sqrt(pi) Gamma(n + m + 3/2) / (2^(n + 3/2) Gamma(n + 2)).
  struct Term {
    int n, m;
    double cc, cs, sc, ss;
    double c1, c2;
  };

  void set(MatrixNd &member, const MatrixNd &M);
  void update_terms();

  double a;   // mm
  MatrixNd Mcc, Mcs, Msc, Mss;
  std::vector<Term> terms;   // in the order of the sum: n, then m
};

// The element: the series around the reference torus of major radius R and minor radius
// r (a = sqrt(R^2 - r^2)), plus uniform static fields.  Its field is defined everywhere.
class ToroidalHarmonics : public GenericField, public Boundless, public ToroidalSeries {
public:
  // R, r [m]; a torus with r >= R has no focal ring and is refused with an error line,
  // leaving the element without harmonic field.
  ToroidalHarmonics(double R, double r);
  HLV_CONCRETE_ELEMENT(ToroidalHarmonics)

  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;

  double get_a() const { return ToroidalSeries::get_a() / 1000.0; }   // m
  HLV_STATIC_FIELD_ACCESSORS

private:
  StaticVector<3> static_Efield;   // V/m
  StaticVector<3> static_Bfield;   // T
};
