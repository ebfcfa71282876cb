#include "rf/TW_Field.hh"

#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "rf/ParaxialExpansion.hh"
#include "rf/SharedTable.hh"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using cplx = std::complex<double>;
constexpr double CLIGHT = 299792458.0;   // m/s
constexpr double SUBSTEPS = 100.0;       // upwind steps per time node, unless stability asks for more
constexpr const char *TABLE_MODE_POWER = "a TW_Field built from an input power waveform takes its power from it";

SharedTables<TW_Field::Table> &tw_field_tables()
{
  static SharedTables<TW_Field::Table> tables;
  return tables;
}

// Profile M at the fraction xi of the structure, by its cubic B-spline.
double profile_at(const Mesh1d &M, double xi)
{
  return Mesh1d_CINT(M)(xi * static_cast<double>(rf_mesh_intervals(M.size())));
}

// The cumulative integral of b over nodes of spacing h, by Simpson's rule on pairs of
// intervals and the three-point rule on the odd one.
std::vector<double> cumulative_integral(const std::vector<double> &b, double h)
{
  const size_t N = b.size();
  std::vector<double> I(N, 0.0);
  if (N == 2)
    I[1] = 0.5 * (b[0] + b[1]);
  else if (N > 2) {
    for (size_t m = 1; m < N; ++m)
      I[m] = m % 2 == 1 && m < N - 1 ? I[m - 1] + (5 * b[m - 1] + 8 * b[m] - b[m + 1]) / 12
                                     : I[m - 2] + (b[m - 2] + 4 * b[m - 1] + b[m]) / 3;
    if (N % 2 == 0)
      I[N - 1] = I[N - 2] + (5 * b[N - 1] + 8 * b[N - 2] - b[N - 3]) / 12;
  }
  for (double &v : I) v *= h;
  return I;
}

// A group velocity that is zero or negative at a node gives an infinite field, or a fill
// that runs backwards: refused in both modes.
void require_positive_group_velocity(double vg)
{
  if (!(vg > 0.0))
    throw std::invalid_argument("TW_Field: the group velocity must be positive along the structure");
}

std::string number(double v)
{
  std::ostringstream out;
  out << v;
  return out.str();
}

// The z nodes of a structure of Ncells cells, 100 per cell plus `extra`.  A count below
// that of `fewest` cells (NaN included), or of 10^8 nodes and more, is refused by a message
// that says which.
size_t structure_nodes(double Ncells, double extra, double fewest)
{
  const double nodes = 100.0 * Ncells + extra;
  if (!(nodes >= 100.0 * fewest + extra))
    throw std::invalid_argument("TW_Field: the structure needs at least " + number(fewest) + " cells, not " +
                                number(Ncells));
  if (!(nodes < 1e8))
    throw std::invalid_argument("TW_Field: " + number(Ncells) +
                                " cells are too many: a structure has fewer than 10^6 cells (100 mesh nodes each)");
  return static_cast<size_t>(nodes);
}

// An input power [W] below 0 or not finite would make the field NaN: refused in both modes.
void require_input_power(double P, const std::string &name)
{
  if (!(P >= 0.0 && std::isfinite(P)))
    throw std::invalid_argument("TW_Field: the input power " + name + " = " + number(P) +
                                " W is not a finite power of 0 or more");
}

// A power so high that the field it drives overflows, though it is a finite power: refused
// in both modes, as the field would lose every particle.  E is the field of power P.
void require_finite_field(double E, double P, const std::string &name)
{
  if (std::isinf(E))
    throw std::invalid_argument("TW_Field: the input power " + name + " = " + number(P) +
                                " W gives a field that is not finite with these profiles");
}

void append_mesh(TableKey &key, const Mesh1d &m)
{
  key.push_back(static_cast<double>(m.size()));
  key.insert(key.end(), m.data(), m.data() + m.size());
}

} // namespace

// A structure switched off (P = 0) keeps the map of 1 W and runs it at 0 W: its field is
// 0, and set_P_actual switches it on at any power.
RF_FieldMap_1d<ComplexMesh1d_CINT> TW_Field::init(double P, const Mesh1d &Q, const Mesh1d &R_over_Q, const Mesh1d &vg,
                                                   double frequency, double phase_advance, double Ncells,
                                                   double ramp_cells)
{
  require_input_power(P, "P");
  const double P_map = P > 0.0 ? P : 1.0;
  const double L_cell = phase_advance * CLIGHT / (2 * M_PI * frequency);   // m
  const double k = phase_advance / L_cell;                                  // 1/m
  const size_t N = structure_nodes(Ncells, 0.0, 0.04);
  const double h = Ncells * L_cell / static_cast<double>(N - 1);
  const double ramp = std::floor(ramp_cells * L_cell / h) - 1.0;
  const size_t w = ramp > 0.0 && ramp < 1e8 ? static_cast<size_t>(ramp) : 0;
  std::vector<double> b(N), E0(N);
  for (size_t m = 0; m < N; ++m) {
    const double xi = static_cast<double>(m) / static_cast<double>(N - 1);
    const double Qm = profile_at(Q, xi), Rm = profile_at(R_over_Q, xi), vgm = profile_at(vg, xi);
    require_positive_group_velocity(vgm);
    b[m] = 1.0 / (Qm * CLIGHT * vgm);
    E0[m] = std::sqrt(2 * M_PI * frequency * P_map * Rm / (CLIGHT * vgm));
    if (P > 0.0)
      require_finite_field(E0[m], P, "P");
  }
  const std::vector<double> I = cumulative_integral(b, h);
  ComplexMesh1d Ez(N + 2 * w);
  for (size_t m = 0; m < N; ++m)
    Ez.elem(w + m) = E0[m] * std::exp(-M_PI * frequency * I[m]) * std::polar(1.0, -k * static_cast<double>(m) * h);
  for (size_t j = 0; j < w; ++j) {
    Ez.elem(j) = Ez.elem(w) * (static_cast<double>(j) / static_cast<double>(w));
    Ez.elem(N + 2 * w - 1 - j) = Ez.elem(w + N - 1) * (static_cast<double>(j) / static_cast<double>(w));
  }
  return RF_FieldMap_1d<ComplexMesh1d_CINT>(Ez, h, -1.0, frequency, 1.0, P_map, P);
}

TW_Field::TW_Field() = default;

TW_Field::TW_Field(double P, const Mesh1d &Q, const Mesh1d &R_over_Q, const Mesh1d &vg, double frequency,
                   double phase_advance, double Ncells, double ramp_cells)
  : RF_FieldMap_1d<ComplexMesh1d_CINT>(init(P, Q, R_over_Q, vg, frequency, phase_advance, Ncells, ramp_cells)),
    on_axis_map(true)
{
}

TW_Field::TW_Field(const Mesh1d &Pin, double dt, double t_offset_, const Mesh1d &Q, const Mesh1d &R_over_Q,
                   const Mesh1d &vg, double frequency, double phase_advance, double Ncells)
  : t_offset(t_offset_), table_dt(dt)
{
  set_frequency(frequency);
  nsteps = 1;
  const double L_cell = 1000.0 * CLIGHT / frequency * phase_advance / (2 * M_PI);   // mm
  table_length = Ncells * L_cell;
  table_hz = L_cell / 100.0;
  const size_t N = structure_nodes(Ncells, 1.0, 0.01);
  if (!(table_hz > 0.0))
    throw std::invalid_argument("TW_Field: the cell length must be positive: a positive frequency and phase advance");
  if (!(dt > 0.0))
    throw std::invalid_argument("TW_Field: the time step of the input power must be positive, not " + number(dt));
  for (size_t j = 0; j < Pin.size(); ++j)
    require_input_power(Pin.elem(j), "Pin[" + std::to_string(j) + "]");

  TableKey key;
  append_mesh(key, Pin);
  key.push_back(dt);
  append_mesh(key, Q);
  append_mesh(key, R_over_Q);
  append_mesh(key, vg);
  key.insert(key.end(), {frequency, phase_advance, Ncells});

  table = tw_field_tables().find_or_build(key, [&] {
    // Each profile at node l, read at its own fraction of the structure.
    std::vector<double> vg_l(N), R_l(N), x_l(N);
    const double k = omega, hz = table_hz, length = table_length;
    const Mesh1d_CINT Qc(Q), Rc(R_over_Q), vc(vg);
    double vg_max = 0.0;
    for (size_t l = 0; l < N; ++l) {
      const double xi = static_cast<double>(l) / static_cast<double>(N - 1);
      const auto at = [xi](const Mesh1d_CINT &M) { return xi * static_cast<double>(rf_mesh_intervals(M.size())); };
      vg_l[l] = vc(at(vc));
      R_l[l] = Rc(at(Rc));
      require_positive_group_velocity(vg_l[l]);
      vg_max = std::fmax(vg_max, vg_l[l]);
    }
    // The field that each sample drives into the entrance, as the filling below computes it.
    for (size_t j = 0; j < Pin.size(); ++j)
      require_finite_field(std::sqrt(Pin.elem(j) * R_l[0] * k * 1000.0 / vg_l[0]), Pin.elem(j),
                           "Pin[" + std::to_string(j) + "]");
    // The upwind scheme is stable while vg tau <= hz.
    const double substeps = std::max(SUBSTEPS, std::ceil(vg_max * dt / hz));
    const double tau = dt / substeps;
    parallel_for(HLV::number_of_threads, size_t(0), N, [&](size_t, size_t l0, size_t l1) {
      for (size_t l = l0; l < l1; ++l) {
        const double xi = static_cast<double>(l) / static_cast<double>(N - 1);
        const auto at = [xi](const Mesh1d_CINT &M) { return xi * static_cast<double>(rf_mesh_intervals(M.size())); };
        const auto per_mm = [length](const Mesh1d_CINT &M) { return static_cast<double>(rf_mesh_intervals(M.size())) / length; };
        const double dR = Rc.deriv(at(Rc)) * per_mm(Rc), dvg = vc.deriv(at(vc)) * per_mm(vc), Ql = Qc(at(Qc));
        x_l[l] = vg_l[l] * dR / (2 * R_l[l]) - dvg / 2 - k / (2 * Ql) - vg_l[l] / hz + 1 / tau;
      }
    });
    // Time nodes: the fill time (Simpson's sum of 1/vg over the nodes) plus the pulse.
    const size_t K = N % 2 == 1 ? N - 1 : N - 2;
    double S = 1.0 / vg_l[0] + 1.0 / vg_l[K];
    for (size_t j = 1; j < K; ++j) S += (j % 2 ? 4.0 : 2.0) / vg_l[j];
    S /= 3.0;
    if (N % 2 == 0)
      S += (8.0 / vg_l[N - 2] + 5.0 / vg_l[N - 1] - 1.0 / vg_l[N - 3]) / 12.0;
    const double time_nodes = std::ceil((hz * S + dt * static_cast<double>(rf_mesh_intervals(Pin.size()))) / dt);
    if (!(time_nodes >= 1.0 && time_nodes < 1e9))
      throw std::invalid_argument("TW_Field: the group velocity must be positive along the structure");
    const size_t nt = static_cast<size_t>(time_nodes);
    auto A = std::make_shared<Table>(N, nt);
    const Mesh1d_LINT power(Pin);
    const double last_power_node = static_cast<double>(rf_mesh_intervals(Pin.size()));
    const size_t steps_per_node = static_cast<size_t>(substeps);
    std::vector<double> E_old(N, 0.0), E_new(N, 0.0);
    for (size_t kt = 0; kt < nt; ++kt)
      for (size_t l = 0; l < steps_per_node; ++l) {
        const double p = std::min(last_power_node, static_cast<double>(kt * steps_per_node + l) / substeps);
        E_new[0] = std::sqrt(power(p) * R_l[0] * k * 1000.0 / vg_l[0]);
        for (size_t m = 1; m < N; ++m) E_new[m] = tau * (vg_l[m] / hz * E_old[m - 1] + x_l[m] * E_old[m]);
        if (l == 0)
          for (size_t m = 0; m < N; ++m) A->elem(m, kt) = E_old[m];
        std::swap(E_old, E_new);
      }
    return A;
  });
}

double TW_Field::get_length() const
{
  return on_axis_map ? RF_FieldMap_1d<ComplexMesh1d_CINT>::get_length() : table_length / 1000.0;
}

void TW_Field::set_P_map(double P)
{
  if (on_axis_map)
    RF_FieldMap_1d<ComplexMesh1d_CINT>::set_P_map(P);
  else
    refuse_power("set_P_map", TABLE_MODE_POWER);
}

void TW_Field::set_P_actual(double P)
{
  if (on_axis_map)
    RF_FieldMap_1d<ComplexMesh1d_CINT>::set_P_actual(P);
  else
    refuse_power("set_P_actual", TABLE_MODE_POWER);
}

template <typename T>
RF_FieldOf<T> TW_Field::evaluate_table(double x, double y, double z, double t) const
{
  if (!(z >= 0.0 && z <= table_length))
    return std::isnan(z) ? rf_nan_field<T>() : RF_FieldOf<T>();
  if (!std::isfinite(x) || !std::isfinite(y))
    return rf_nan_field<T>();
  RF_FieldOf<T> out;
  auto &[E, B] = out;
  for (size_t m = 0; m < 3; ++m) B[m] = static_Bfield[m];
  if (!table)
    return out;
  const double t0_ = effective_t0(), k = omega;
  const size_t N = table->size1(), nt = table->size2();
  const double u = z / table_hz;
  const double v = std::min(static_cast<double>(rf_mesh_intervals(nt)), std::max(0.0, (t_offset + t - t0_) / table_dt));
  const cplx T_factor(std::cos(k * (t - t0_)), std::sin(k * (t - t0_)));
  const cplx wave(std::cos(-k * z), std::sin(-k * z));
  if (!mesh_axis_contains(u, N))
    return out;
  const double A = (*table)(u, v);
  if (x == 0.0 && y == 0.0) {
    E[2] = rf_scaled<T>(T_factor, A * wave);
    return out;
  }
  // The slope of the cell holding u, in time-interpolated values.  A is linear in z within
  // the cell, so the derivatives of Ez = A e^(-ikz) come from A and this slope alone; the
  // second and third ones carry -k^2 Ez and i k^3 Ez, which the expansion needs to keep
  // Ez of a wave at c the same at every radius.
  const size_t H = static_cast<size_t>(u);
  const auto at = [&](size_t j) { return (*table)(static_cast<double>(j), v); };
  const double slope = N < 2 ? 0.0 : H + 1 < N ? (at(H + 1) - at(H)) / table_hz : (at(H) - at(H - 1)) / table_hz;
  const cplx ik(0.0, k);
  const AxisSample a{A * wave, (slope - ik * A) * wave, (-2.0 * ik * slope + ik * ik * A) * wave,
                     (3.0 * ik * ik * slope - ik * ik * ik * A) * wave};
  paraxial_field<T>(a, T_factor, k, k * k, x, y, out);
  return out;
}

Element::Field TW_Field::get_field(double x, double y, double z, double t) const
{
  return on_axis_map ? RF_FieldMap_1d<ComplexMesh1d_CINT>::get_field(x, y, z, t) : evaluate_table<double>(x, y, z, t);
}

RF_Field::ComplexField TW_Field::get_field_complex(double x, double y, double z, double t) const
{
  return on_axis_map ? RF_FieldMap_1d<ComplexMesh1d_CINT>::get_field_complex(x, y, z, t)
                     : evaluate_table<cplx>(x, y, z, t);
}
