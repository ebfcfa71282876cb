/*
 * Turns a set of space-harmonic amplitudes into an r-z field table and answers field queries from
 * it. Setting the coefficients runs init_field, which samples harmonic_sum into a table shared
 * through tw_tables; evaluate interpolates that table and applies scale and the time's phase
 * factor, while get_field_analytic sums the harmonics directly.
 */
#include "rf/TW_Structure.hh"


#include <gsl/gsl_sf_bessel.h>

#include <cmath>

namespace {

using cplx = std::complex<double>;

SharedTables<RZ_Table> &tw_tables()
{
  static SharedTables<RZ_Table> tables;
  return tables;
}

} // namespace

TW_Structure::TW_Structure() : RF_Field(0.0)
{
  nsteps = 10;
  end_fields = true;
}

TW_Structure::TW_Structure(const std::vector<double> &c, int first_harmonic_, double frequency, double phase_advance_,
                           double Ncells_)
  : RF_Field(frequency), phase_advance(phase_advance_), cell_length(phase_advance_ / omega),
    radius(rf_structure_radius(get_frequency())), Ncells(Ncells_)
{
  init_structure(Ncells, radius);
  set_coefficients(c, first_harmonic_);
  set_z1(-1.0);
}

TW_Structure::TW_Structure(double coefficient, int first_harmonic_, double frequency, double phase_advance_,
                           double Ncells_)
  : TW_Structure(std::vector<double>{coefficient}, first_harmonic_, frequency, phase_advance_, Ncells_)
{
}

void TW_Structure::set_coefficients(const std::vector<double> &c, int h)
{
  // init_field runs innermost because harmonic_sum reads first_harmonic from the member while the
  // table is filled.
  rf_set_and_rebuild(first_harmonic, h, [&] { rf_set_and_rebuild(coefficients, c, [this] { init_field(); }); });
}

// Space harmonic i: Ez = -i a F0(kr r) e^(-i ki z), Er = a ki r G e^(-i ki z), Btheta =
// a (k / c) r G e^(-i ki z), G = F1(X) / X.
StaticVector<3, cplx> TW_Structure::harmonic_sum(const std::vector<double> &c, double r, double z) const
{
  const double L = cell_length, k = omega;
  // A negative Ncells shifts the origin by half a cell: at 2 pi/3 per cell, harmonic 0 then starts
  // at phase -pi/3.
  if (Ncells < 0.0)
    z += 0.5 * L;
  cplx Ez = 0.0, A = 0.0, Bt = 0.0;
  for (size_t i = c.size(); i-- > 0;) {
    // With 2 pi/3 per cell, harmonic 0 has ki = k, harmonic -1 has ki = -2k and harmonic 1 has ki
    // = 4k.
    const double ki = static_cast<double>(first_harmonic + static_cast<int>(i)) * 2.0 * M_PI / L + phase_advance / L;
    const double kr = std::sqrt(std::fabs(k * k - ki * ki)), X = r * kr;
    const cplx P(std::cos(-ki * z), std::sin(-ki * z));
    // The limits for X = 0, where F1(X) / X would be 0/0; harmonic 0 has kr near 0, so it stays
    // close to them at any radius.
    double F0 = 1.0, G = 0.5;
    if (std::fabs(X) > RF_TINY_BESSEL_ARGUMENT) {
      const bool ordinary = std::fabs(k / ki) >= 1.0;
      F0 = ordinary ? gsl_sf_bessel_J0(X) : gsl_sf_bessel_I0(X);
      G = (ordinary ? gsl_sf_bessel_J1(X) : gsl_sf_bessel_I1(X)) / X;
    }
    Ez += cplx(0.0, -c[i] * F0) * P;
    A += c[i] * ki * G * P;
    Bt += c[i] * k / RF_C_M_PER_S * G * P;
  }
  return {Ez, r * A, r * Bt};
}

RF_Field::ComplexField TW_Structure::get_field_analytic(double r, double z) const
{
  const auto v = harmonic_sum(coefficients, r, z);
  return {ComplexVector(v[1], 0.0, v[0]), ComplexVector(0.0, v[2], 0.0)};
}

void TW_Structure::init_field()
{
  // The key omits radius and cell_length because the constructor derives them from the frequency
  // and phase advance, which are in it.
  table = shared_rz_table(tw_tables(), {static_cast<double>(first_harmonic), get_frequency(), phase_advance, Ncells}, coefficients, rf_structure_z_nodes(Ncells), radius,
                          rf_structure_full_length(Ncells, cell_length),
                          [this](const std::vector<double> &c, double r, double z) { return harmonic_sum(c, r, z); },
                          scale);
}

template <typename T>
RF_FieldOf<T> TW_Structure::evaluate(double x, double y, double z, double t) const
{
  if (t0_warning_due())
    warn_t0_unset("TW_Structure");
  return rz_structure_field<T>(table.get(), z0, z1, radius, rf_structure_full_length(Ncells, cell_length), x, y, z,
                               scale * structure_phase_factor(t), static_Bfield);
}

HLV_RF_FIELD_FROM_EVALUATE(, TW_Structure)
