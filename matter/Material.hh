#pragma once
// The medium that the matter effects (multiple scattering, energy straggling, stopping
// power) and the absorber carry: radiation length X0 [cm], atomic number Z, Z/A [mol/g],
// density [g/cm^3] and mean excitation energy I [eV], with a kind code that selects the
// electron stopping-power tables of water and air.  A plain value, copied into every
// effect that uses it.
//
// A medium is made from its constants or by name from a table of seven media ("air",
// "water", "beryllium", "lithium", "liquid_hydrogen", "titanium", "tungsten", in any
// case).  The mixtures air and water have Z = 0 in the table; the scattering effect takes
// their effective atomic number from the radiation length (effective_Z).
//
// "No matter": a medium whose X0 is 0 (an unknown name, the default medium), or whose Z/A
// or density is not positive, gives zero forces in every effect.
#include <string>

class Material {
public:
  enum Kind : int { AIR = 0, WATER = 1, LIQUID_HYDROGEN = 2, OTHER = 3 };

  int kind = OTHER;
  double X0 = 0.0;        // cm, radiation length
  double Z = 0.0;         // atomic number (0 for the mixtures air and water of the table)
  double Z_A = 0.0;       // mol/g, Z divided by the atomic mass A
  double density = 0.0;   // g/cm^3
  double I = 0.0;         // eV, mean excitation energy

  // From constants: A in g/mol; I = -1 takes 10 Z eV; X0 = 0 (or negative) is derived
  // from Z, A and the density when both the density and Z are not 0.  A medium with a
  // radiation length or a density but without a positive Z/A and density (A = 0, as in a
  // radiation length given alone) gets an error line and acts as no matter.  Numbers that
  // are not finite are refused: the error line, then HLV::ConstructionFailure
  // (RuntimeError in Python), and so are constants no medium has: a medium with Z/A and a
  // density needs 1 <= Z <= 150, Z/A <= 1 mol/g, a density up to 1000 g/cm^3, |I| from 1
  // to 100000 eV and a given radiation length of at least 0.001 cm.
  Material(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  // From the table, the name compared after lower-casing; an unknown (or empty) name
  // writes "unknown material '<name>'. Possible options are ..." and leaves every number
  // 0 (no matter).
  Material(std::string name);

  // False for no matter: X0 is 0, or Z/A or the density is not positive.
  bool acts() const { return X0 != 0.0 && Z_A > 0.0 && density > 0.0; }
  // The atomic number the scattering of a nucleus sees: Z itself, or for a mixture (Z = 0)
  // the Z that gives the medium's radiation length with its Z/A through the relation that
  // derives X0 from constants, 716.4 A / (rho Z (Z + 1) ln(287 / sqrt Z)) (about 6.6 for
  // water and 7.4 for air: the mean of Z^2/A over the atoms, divided by Z/A).  1 when the
  // medium gives no such Z.
  double effective_Z() const;

private:
  void refuse_absurd_constants(double X0_given, double A) const;
};
