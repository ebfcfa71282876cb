#include "matter/Material.hh"

#include "core/ConstructionFailure.hh"
#include "core/Messages.hh"

#include <cctype>
#include <cmath>
#include <sstream>

namespace {

// X0 [g/cm^2] of an element of atomic number Z and mass A [g/mol], over A: the relation
// the media made from constants derive their radiation length from.
double radiation_length_per_A(double Z) { return 716.4 / (Z * (Z + 1.0) * std::log(287.0 / std::sqrt(Z))); }

struct NamedMedium {
  const char *name;
  int kind;
  double X0, Z, Z_A, density, I;
};

const NamedMedium named_media[] = {
  {"air", Material::AIR, (36.62 / 1.205) * 1000.0, 0.0, 0.49919, 0.001205, 85.7},
  {"water", Material::WATER, 36.08, 0.0, 0.55509, 1.0, 79.7},
  {"lithium", Material::OTHER, 155.0, 3.0, 0.43221, 0.534, 40.0},
  {"beryllium", Material::OTHER, 35.28, 4.0, 0.44384, 1.848, 63.7},
  {"titanium", Material::OTHER, 3.56, 22.0, 22.0 / 47.867, 4.54, 233.0},
  {"tungsten", Material::OTHER, 0.3504, 74.0, 74.0 / 183.84, 19.3, 727.0},
  {"liquid_hydrogen", Material::LIQUID_HYDROGEN, 890.4, 1.0, 1.0 / 1.008, 0.0708, 21.8},
};

} // namespace

Material::Material(double X0_, double Z_, double A, double density_, double I_)
{
  if (!std::isfinite(X0_) || !std::isfinite(Z_) || !std::isfinite(A) || !std::isfinite(density_) ||
      !std::isfinite(I_))
    HLV::fail_construction("Material(): X0, Z, A, density and I must be finite numbers");
  kind = OTHER;
  density = density_;
  Z = Z_;
  Z_A = A > 0.0 ? Z_ / A : 0.0;
  I = I_ == -1.0 ? 10.0 * Z_ : I_;
  refuse_absurd_constants(X0_, A);
  X0 = X0_ < 0.0 ? 0.0 : X0_;
  if (X0 == 0.0 && density_ != 0.0 && Z_ != 0.0)
    X0 = A * radiation_length_per_A(Z_) / density_;
  if ((X0 != 0.0 || density != 0.0) && !(Z_A > 0.0 && density > 0.0))
    HLV::error() << "Material(): a medium needs Z > 0, A > 0 g/mol and a positive density beside its radiation "
                    "length (X0 = "
                 << X0 << " cm, Z = " << Z_ << ", A = " << A << ", density = " << density_
                 << "); it acts as no matter\n";
}

// Beyond these bounds no medium exists (the densest element has 22.6 g/cm^3, the largest
// mean excitation energy is about 900 eV, only hydrogen comes near Z/A = 1), and the
// effects' numbers overflow or lose their meaning: a Z of 1e300 would make every particle's
// loss infinite, and above Z = 287^2 the radiation length derived from Z turns negative.
void Material::refuse_absurd_constants(double X0_given, double A) const
{
  if (!(Z_A > 0.0 && density > 0.0))
    return;   // no matter: reported by the caller, never used
  const double absI = std::fabs(I);
  if (Z >= 1.0 && Z <= 150.0 && Z_A <= 1.0 && density <= 1000.0 && absI >= 1.0 && absI <= 1e5 &&
      !(X0_given > 0.0 && X0_given < 1e-3))
    return;
  std::ostringstream text;
  text << "Material(): a medium needs 1 <= Z <= 150, Z/A <= 1 mol/g, a density of at most 1000 g/cm^3, an I of "
          "1 to 100000 eV and a radiation length of at least 0.001 cm (X0 = "
       << X0_given << " cm, Z = " << Z << ", A = " << A << ", density = " << density << ", I = " << I << " eV)";
  HLV::fail_construction(text.str());
}

Material::Material(std::string name)
{
  for (char &c : name)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const NamedMedium &m : named_media)
    if (name == m.name) {
      kind = m.kind;
      X0 = m.X0;
      Z = m.Z;
      Z_A = m.Z_A;
      density = m.density;
      I = m.I;
      return;
    }
  HLV::error() << "unknown material '" << name
               << "'. Possible options are 'air', 'water', 'beryllium', 'lithium', 'liquid_hydrogen', 'titanium', "
                  "and 'tungsten'\n";
}

// (Z + 1) ln(287 / sqrt Z) grows with Z over the whole range searched: bisection.
double Material::effective_Z() const
{
  if (Z > 0.0)
    return Z;
  const double areal = X0 * density;   // g/cm^2
  if (!(areal > 0.0) || !(Z_A > 0.0))
    return 1.0;
  const double target = 716.4 / (Z_A * areal);
  auto g = [](double z) { return (z + 1.0) * std::log(287.0 / std::sqrt(z)); };
  double lo = 1.0, hi = 150.0;
  if (!(target > g(lo)) || !(target < g(hi)))
    return 1.0;
  for (int i = 0; i < 100 && hi - lo > 1e-12 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    (g(mid) < target ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}
