/*
 * Computes a standing-wave field as a sum of harmonics and serves it from a shared table. The
 * constructor and the setters of coefficients and cell length go through init_field, which
 * tabulates harmonic_sum for normalised coefficients and stores the factor in scale. Evaluation
 * multiplies that factor back in, so table and scale must change together.
 */
#include "rf/SW_Structure.hh"


#include <gsl/gsl_sf_bessel.h>

#include <cmath>

namespace {

using cplx = std::complex<double>;

// Constructed on first use, so it is ready even for an element built during static initialisation.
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
  // -1 is below z0, so set_z1 falls back to the full length; it needs Ncells and cell_length
  // already set.
  set_z1(-1.0);
}

SW_Structure::SW_Structure(double coefficient, double frequency, double cell_length_, double Ncells_)
  : SW_Structure(std::vector<double>{coefficient}, frequency, cell_length_, Ncells_)
{
}

void SW_Structure::set_coefficients(const std::vector<double> &c)
{
  rf_set_and_rebuild(coefficients, c, [this] { init_field(); });
}

void SW_Structure::set_cell_length(double L)
{
  // If the rebuild throws, the old length returns and the window below is left alone.
  rf_set_and_rebuild(cell_length, 1000.0 * L, [this] { init_field(); });
  set_z1(-1.0);
}

// Harmonic i: Ez = a sin(ki z) F0(kr r), Er = -a ki cos(ki z) F1-term, Btheta in quadrature.
StaticVector<3, cplx> SW_Structure::harmonic_sum(const std::vector<double> &c, double r, double z) const
{
  const double L = cell_length, k = omega;
  // Half a cell further on, the first harmonic starts at its crest: z = 0 gives sin(pi / 2) = 1.
  if (Ncells < 0.0)
    z += 0.5 * L;
  double Ez = 0.0, A = 0.0, Bt = 0.0;
  for (size_t i = c.size(); i-- > 0;) {
    const double ki = (i + 1.0) * M_PI / L, kr = std::sqrt(std::fabs(k * k - ki * ki));
    const double cz = std::cos(ki * z), sz = std::sin(ki * z), X = r * kr;
    // G stands for J1(X) / X or I1(X) / X, both 1/2 in the limit; this also covers k = ki, where
    // kr is 0.
    double F0 = 1.0, G = 0.5;
    if (std::fabs(X) > RF_TINY_BESSEL_ARGUMENT) {
      const bool ordinary = k >= ki;
      F0 = ordinary ? gsl_sf_bessel_J0(X) : gsl_sf_bessel_I0(X);
      G = (ordinary ? gsl_sf_bessel_J1(X) : gsl_sf_bessel_I1(X)) / X;
    }
    Ez += c[i] * sz * F0;
    A -= (i + 1.0) * c[i] * M_PI / L * cz * G;
    Bt += c[i] * k / RF_C_M_PER_S * sz * G;
  }
  // The factor r left out of G is restored here, so Er and Btheta vanish on the axis without
  // dividing by kr.
  return {cplx(Ez), cplx(r * A), cplx(0.0, r * Bt)};
}

RF_Field::ComplexField SW_Structure::get_field_analytic(double r, double z) const
{
  const auto v = harmonic_sum(coefficients, r, z);
  return {ComplexVector(v[1], 0.0, v[0]), ComplexVector(0.0, v[2], 0.0)};
}

void SW_Structure::init_field()
{
  // The key must hold whatever harmonic_sum reads besides c, r and z; Ncells keeps its sign
  // because a negative one shifts the field.
  table = shared_rz_table(sw_tables(), {get_frequency(), Ncells, cell_length}, coefficients, rf_structure_z_nodes(Ncells), radius,
                          rf_structure_full_length(Ncells, cell_length),
                          [this](const std::vector<double> &c, double r, double z) { return harmonic_sum(c, r, z); },
                          scale);
}

template <typename T>
RF_FieldOf<T> SW_Structure::evaluate(double x, double y, double z, double t) const
{
  if (t0_warning_due())
    warn_t0_unset("SW_Structure");
  // A lone coefficient of 2e7 is tabulated as 1 with scale 2e7; static_Bfield is passed apart, so
  // it is not scaled.
  return rz_structure_field<T>(table.get(), z0, z1, radius, rf_structure_full_length(Ncells, cell_length), x, y, z,
                               scale * structure_phase_factor(t), static_Bfield);
}

HLV_RF_FIELD_FROM_EVALUATE(, SW_Structure)
