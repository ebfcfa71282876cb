#include "rf/SW_Structure.hh"

#include "rf/SharedTable.hh"

#include <gsl/gsl_sf_bessel.h>

#include <cmath>

namespace {

using cplx = std::complex<double>;
constexpr double C_M_PER_S = 299792458.0;
constexpr double TINY_ARGUMENT = 4.2146848510894035e-08;

SharedTables<RZ_Table> &sw_tables()
{
  static SharedTables<RZ_Table> tables;
  return tables;
}

} // namespace

SW_Structure::SW_Structure() : RF_Field(0.0)
{
  nsteps = 10;
  end_fields = true;
}

SW_Structure::SW_Structure(const std::vector<double> &c, double frequency, double cell_length_, double Ncells_)
  : RF_Field(frequency), cell_length(1000.0 * cell_length_), radius(rf_structure_radius(get_frequency())),
    Ncells(Ncells_)
{
  init_structure(Ncells, radius);
  set_coefficients(c);
  set_z1(-1.0);
}

SW_Structure::SW_Structure(double coefficient, double frequency, double cell_length_, double Ncells_)
  : SW_Structure(std::vector<double>{coefficient}, frequency, cell_length_, Ncells_)
{
}

void SW_Structure::set_coefficients(const std::vector<double> &c)
{
  std::vector<double> previous = coefficients;
  coefficients = c;
  try {
    init_field();
  } catch (...) {
    coefficients = std::move(previous);
    throw;
  }
}

void SW_Structure::set_cell_length(double L)
{
  const double previous = cell_length;
  cell_length = 1000.0 * L;
  try {
    init_field();
  } catch (...) {
    cell_length = previous;
    throw;
  }
  set_z1(-1.0);
}

// Harmonic i: Ez = a sin(ki z) F0(kr r), Er = -a ki cos(ki z) F1-term, Btheta in quadrature.
StaticVector<3, cplx> SW_Structure::harmonic_sum(const std::vector<double> &c, double r, double z) const
{
  const double L = cell_length, k = omega;
  if (Ncells < 0.0)
    z += 0.5 * L;
  double Ez = 0.0, A = 0.0, Bt = 0.0;
  for (size_t i = c.size(); i-- > 0;) {
    const double ki = (i + 1.0) * M_PI / L, kr = std::sqrt(std::fabs(k * k - ki * ki));
    const double cz = std::cos(ki * z), sz = std::sin(ki * z), X = r * kr;
    double F0 = 1.0, G = 0.5;
    if (std::fabs(X) > TINY_ARGUMENT) {
      const bool ordinary = k >= ki;
      F0 = ordinary ? gsl_sf_bessel_J0(X) : gsl_sf_bessel_I0(X);
      G = (ordinary ? gsl_sf_bessel_J1(X) : gsl_sf_bessel_I1(X)) / X;
    }
    Ez += c[i] * sz * F0;
    A -= (i + 1.0) * c[i] * M_PI / L * cz * G;
    Bt += c[i] * k / C_M_PER_S * sz * G;
  }
  return {cplx(Ez), cplx(r * A), cplx(0.0, r * Bt)};
}

RF_Field::ComplexField SW_Structure::get_field_analytic(double r, double z) const
{
  const auto v = harmonic_sum(coefficients, r, z);
  return {ComplexVector(v[1], 0.0, v[0]), ComplexVector(0.0, v[2], 0.0)};
}

void SW_Structure::init_field()
{
  const double s = table_scale(coefficients);
  TableKey key{get_frequency(), Ncells, cell_length, static_cast<double>(coefficients.size())};
  for (const double v : coefficients) key.push_back(v / s);
  table = sw_tables().find_or_build(key, [&] {
    std::vector<double> normalised(coefficients);
    for (double &v : normalised) v /= s;
    return build_rz_table(rf_structure_z_nodes(Ncells), radius, rf_structure_full_length(Ncells, cell_length),
                          [&](double r, double z) { return harmonic_sum(normalised, r, z); });
  });
  scale = s;
}

template <typename T>
RF_FieldOf<T> SW_Structure::evaluate(double x, double y, double z, double t) const
{
  if (t0_warning_due())
    warn_t0_unset("SW_Structure");
  RF_FieldOf<T> outside;
  if (rf_structure_outside(x, y, z, z0, z1, radius, outside))
    return outside;
  const double psi = (t - effective_t0()) * omega + phi;
  return rz_table_field<T>(table.get(), radius, rf_structure_full_length(Ncells, cell_length), x, y, z,
                           scale * cplx(std::cos(psi), std::sin(psi)), static_Bfield);
}

Element::Field SW_Structure::get_field(double x, double y, double z, double t) const
{
  return evaluate<double>(x, y, z, t);
}

RF_Field::ComplexField SW_Structure::get_field_complex(double x, double y, double z, double t) const
{
  return evaluate<cplx>(x, y, z, t);
}
