#include "magnets/TransferLine.hh"

#include "core/Messages.hh"
#include "core/Settings.hh"
#include "core/StaticVector.hh"
#include "lattice/TwissTableFile.hh"

#include <algorithm>
#include <numbers>

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// One row holds the length of the line; more rows start at 0.  NaN fails.
template <typename Rows>
bool S_increases(const Rows &rows)
{
  for (size_t i = 0; i < rows.size(); ++i) {
    const double s = rows[i][0], before = i ? rows[i - 1][0] : 0.0;
    if (!std::isfinite(s) || !(i ? s > before : s >= before))
      return false;
  }
  return true;
}

// The Twiss map of one plane from position 0 to position 1, phase advance dmu shifted by
// b (sin b and cos b to third order), dispersive offsets over the momentum deviation delta.
struct PlaneOptics {
  double beta0, alpha0, beta1, alpha1, dmu, b, dD, dDp;

  void apply(double &x, double &xp, double delta) const
  {
    const double sn = std::sin(dmu), cs = std::cos(dmu);
    const double S = -(((cs * b + 3.0 * sn) * b - 6.0 * cs) * b - 6.0 * sn) / 6.0;
    const double C = (((sn * b - 3.0 * cs) * b - 6.0 * sn) * b + 6.0 * cs) / 6.0;
    const double g = std::sqrt(beta0 * beta1), r = std::sqrt(beta1 / beta0);
    const double x_new = (r * x) * (alpha0 * S + C) + (g * xp) * S + dD * delta * 1000.0;
    const double xp_new = ((alpha0 - alpha1) * C - (alpha0 * alpha1 + 1.0) * S) * x / g +
                          (1.0 / r) * xp * (C - alpha1 * S) + dDp * delta * 1000.0;
    x = x_new;
    xp = xp_new;
  }
};

} // namespace

TransferLine::TransferLine() = default;

TransferLine::TransferLine(const MatrixNd &twiss, double P_ref_, double DQ1_, double DQ2_, double ALFA_)
  : P_ref(P_ref_), DQ1(DQ1_), DQ2(DQ2_), ALFA(ALFA_)
{
  if (twiss.cols() < 7 || twiss.cols() > 11) {
    HLV::error() << "TransferLine() requires a 7-to-11-column matrix as an input\n";
    return;
  }
  std::vector<Row> rows(twiss.rows());
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].fill(0.0);
    for (Eigen::Index j = 0; j < twiss.cols(); ++j)
      rows[i][j] = twiss(Eigen::Index(i), j);
  }
  build(std::move(rows));
  check_reference_momentum();
}

TransferLine::TransferLine(const std::string &filename, double P_ref_) : P_ref(P_ref_)
{
  // In the order of Row, L in place of S; the first seven are required.
  static const std::vector<std::string> columns = {"L",   "BETX", "ALFX", "MUX", "BETY", "ALFY",
                                                   "MUY", "DX",   "DPX",  "DY",  "DPY"};
  const auto table = TwissTableFile::read(filename, columns, 7);
  if (!table)
    return;
  for (const auto &h : table->header) {
    if (h.name == "ALFA")
      ALFA = h.value;
    else if (h.name == "DQ1")
      DQ1 = h.value;
    else if (h.name == "DQ2")
      DQ2 = h.value;
    else if (h.name == "PC" && P_ref == -1.0)
      P_ref = h.value * 1000.0;
  }
  if (P_ref == -1.0)
    P_ref = std::nan("");   // neither the caller nor the file gave one
  std::vector<Row> rows(table->rows.size());
  double S_running = 0.0;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t c = 0; c < columns.size(); ++c)
      rows[i][c] = TwissTableFile::number(table->rows[i][c]);
    S_running += rows[i][0];
    rows[i][0] = S_running;
  }
  build(std::move(rows));
  check_reference_momentum();
}

TransferLine::TransferLine(const TransferLine &other)
  : Element(other), S(other.S), BETX(other.BETX), ALFX(other.ALFX), MUX(other.MUX), BETY(other.BETY),
    ALFY(other.ALFY), MUY(other.MUY), DX(other.DX), DPX(other.DPX), DY(other.DY), DPY(other.DPY),
    P_ref(other.P_ref), DQ1(other.DQ1), DQ2(other.DQ2), ALFA(other.ALFA), entrance_info(other.entrance_info)
{
  init_splines();
}

TransferLine &TransferLine::operator=(const TransferLine &other)
{
  if (this == &other)
    return *this;
  Element::operator=(other);
  S = other.S;
  const auto mine = functions(*this);
  const auto theirs = functions(other);
  for (size_t f = 0; f < n_functions; ++f)
    *mine[f] = *theirs[f];
  P_ref = other.P_ref;
  DQ1 = other.DQ1;
  DQ2 = other.DQ2;
  ALFA = other.ALFA;
  entrance_info = other.entrance_info;
  init_splines();
  return *this;
}

void TransferLine::build(std::vector<Row> rows)
{
  if (rows.size() >= 2) {
    const double S0 = rows[0][0];
    for (auto &row : rows)
      row[0] -= S0;
  }
  std::vector<Row> kept;
  for (const auto &row : rows)
    if (kept.empty() || row[0] != kept.back()[0])   // a NaN S always differs
      kept.push_back(row);
  if (!S_increases(kept)) {
    HLV::error() << "TransferLine() requires a finite S that increases from row to row; the table is refused\n";
    kept.clear();
  }
  const auto tables = functions(*this);
  for (const auto &row : kept) {
    S.push_back(row[0]);
    for (size_t f = 0; f < n_functions; ++f)
      tables[f]->push_back(row[1 + f]);
  }
  init_splines();
}

void TransferLine::check_reference_momentum()
{
  if (!S.empty() && !tracks())
    HLV::error() << "TransferLine() has no usable reference momentum (P_ref, or PC in the file); "
                    "it will refuse to track\n";
}

void TransferLine::init_splines()
{
  splines.clear();
  accelerators.clear();
  const size_t n = S.size();
  if (n <= 1)
    return;
  const gsl_interp_type *type = n == 2 ? gsl_interp_linear : gsl_interp_cspline;
  for (const auto *table : functions(*this)) {
    splines.emplace_back(gsl_spline_alloc(type, n), &gsl_spline_free);
    if (!splines.back())
      throw std::bad_alloc();
    gsl_spline_init(splines.back().get(), S.data(), table->data(), n);
  }
  const size_t slots = std::max<size_t>(HLV::max_number_of_threads, 1);
  for (size_t k = 0; k < slots; ++k) {
    accelerators.emplace_back(gsl_interp_accel_alloc(), &gsl_interp_accel_free);
    if (!accelerators.back())
      throw std::bad_alloc();
  }
}

double TransferLine::get_length() const
{
  if (S.size() >= 2)
    return S.back() - S.front();
  return S.empty() ? 0.0 : S.front();
}

void TransferLine::track0_initialize(Beam &beam, bool)
{
  if (!S.empty() && !tracks()) {
    HLV::error() << "TransferLine without a reference momentum cannot track\n";
    throw HLV::EXCEPTION_INVALID;
  }
  if (S.size() == 1 && !beam.empty())
    entrance_info = beam.front().get_info();
}

TransferLine::TwissPoint TransferLine::twiss_at(double s, double fraction, size_t thread) const
{
  TwissPoint q;
  if (S.size() >= 2) {
    gsl_interp_accel *accel = thread < accelerators.size() ? accelerators[thread].get() : nullptr;
    for (size_t f = 0; f < n_functions; ++f)
      q[f] = gsl_spline_eval(splines[f].get(), s, accel);
    return q;
  }
  // One row: from the incoming beam's parameters (phase 0) to the row's.
  const Bunch6d_info &in = entrance_info;
  const TwissPoint q_in = {in.beta_x, in.alpha_x, 0.0, in.beta_y, in.alpha_y, 0.0,
                           in.disp_x, in.disp_px, in.disp_y, in.disp_py};
  const auto rows = functions(*this);
  for (size_t f = 0; f < n_functions; ++f)
    q[f] = (1.0 - fraction) * q_in[f] + fraction * rows[f]->front();
  return q;
}

void TransferLine::track0(Particle &p, int start, int end, int nsteps, size_t thread) const
{
  if (!tracks())
    return;
  const double L = get_length(), L_table = S.back();   // S.back() is the length for any count of rows
  if (!(L > 0.0) || nsteps <= 0)
    return;   // a line of length 0 is the identity
  const double s0 = std::clamp((double(start) * L) / double(nsteps), 0.0, L_table);
  const double s1 = std::clamp((double(end) * L) / double(nsteps), 0.0, L_table);
  const double f0 = std::clamp(double(start) / double(nsteps), 0.0, 1.0);
  const double f1 = std::clamp(double(end) / double(nsteps), 0.0, 1.0);
  const double ds = s1 - s0;
  const TwissPoint a = twiss_at(s0, f0, thread), b = twiss_at(s1, f1, thread);

  const double delta = (p.Pc - P_ref) / P_ref;
  const PlaneOptics horizontal = {a[beta_x], a[alpha_x], b[beta_x], b[alpha_x],
                                  two_pi * (b[mu_x] - a[mu_x]), ((DQ1 * two_pi * ds) / L) * delta,
                                  b[disp_x] - a[disp_x], b[disp_px] - a[disp_px]};
  const PlaneOptics vertical = {a[beta_y], a[alpha_y], b[beta_y], b[alpha_y],
                                two_pi * (b[mu_y] - a[mu_y]), ((DQ2 * two_pi * ds) / L) * delta,
                                b[disp_y] - a[disp_y], b[disp_py] - a[disp_py]};
  horizontal.apply(p.x, p.xp, delta);
  vertical.apply(p.y, p.yp, delta);

  // The path of the step, lengthened by the momentum compaction, at the new slopes.
  const double E = std::hypot(p.mass, p.Pc);
  const double beta = std::fabs(p.Pc) / E;
  const double R = hypot3(1000.0, p.xp, p.yp);
  const double dt = ((ALFA * delta + 1.0) * ds * 1000.0) / ((beta / R) * 1000.0);
  p.t += dt;
  p.lifetime -= dt / (E / p.mass);
}
