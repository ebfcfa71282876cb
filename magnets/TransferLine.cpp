#include "magnets/TransferLine.hh"

#include "core/Messages.hh"
#include "core/Settings.hh"
#include "core/ShapeError.hh"
#include "core/StaticVector.hh"
#include "beam/TwissTableFile.hh"
#include "magnets/MagnetMaps.hh"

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

} // namespace

// The Twiss map of one plane over one step: the functions at both ends, the phase advance
// (its sine and cosine) and the chromatic shift per unit of momentum deviation.
TransferLine::PlaneMap::PlaneMap(double beta0, double alpha0_, double mu0, double D0_, double Dp0_, double beta1,
                                 double alpha1_, double mu1, double D1_, double Dp1_, double DQ, double ds, double L)
  : alpha0(alpha0_), alpha1(alpha1_), g(std::sqrt(beta0 * beta1)), r(std::sqrt(beta1 / beta0)),
    sn(std::sin(two_pi * (mu1 - mu0))), cs(std::cos(two_pi * (mu1 - mu0))), chroma((DQ * two_pi * ds) / L),
    D0(D0_), Dp0(Dp0_), D1(D1_), Dp1(Dp1_)
{
}

// The Twiss map acts on the betatron part of the motion, the offset from the dispersive
// orbit of the particle's momentum at the start; the dispersive orbit at the end is added
// back.  The phase advance is shifted by b = chroma delta, with sin b and cos b to third
// order.
void TransferLine::PlaneMap::apply(double &x, double &xp, double delta) const
{
  const double b = chroma * delta;
  const double S = -(((cs * b + 3.0 * sn) * b - 6.0 * cs) * b - 6.0 * sn) / 6.0;
  const double C = (((sn * b - 3.0 * cs) * b - 6.0 * sn) * b + 6.0 * cs) / 6.0;
  const double d = delta * 1000.0;   // m of dispersion -> mm, and rad -> mrad
  const double xb = x - D0 * d, xpb = xp - Dp0 * d;
  const double x_new = (r * xb) * (alpha0 * S + C) + (g * xpb) * S + D1 * d;
  const double xp_new = ((alpha0 - alpha1) * C - (alpha0 * alpha1 + 1.0) * S) * xb / g +
                        (1.0 / r) * xpb * (C - alpha1 * S) + Dp1 * d;
  x = x_new;
  xp = xp_new;
}

TransferLine::TransferLine() = default;

TransferLine::TransferLine(const MatrixNd &twiss, double P_ref_, double DQ1_, double DQ2_, double ALFA_)
  : P_ref(P_ref_), DQ1(DQ1_), DQ2(DQ2_), ALFA(ALFA_)
{
  if (twiss.cols() < 7 || twiss.cols() > 11)
    throw ShapeError("TransferLine() requires a 7-to-11-column matrix as an input", twiss.rows(), twiss.cols());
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
  if (table->first_binary_line) {   // the rows before it are a part of what was meant at best
    HLV::error() << "the Quorvel file '" << filename << "': line " << table->first_binary_line
                 << " holds bytes that are not text.\n";
    return;
  }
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
  TransferLine copy(other);   // built first: a failure leaves this line as it was
  Element::operator=(other);
  S = std::move(copy.S);
  const auto mine = functions(*this);
  const auto theirs = functions(copy);
  for (size_t f = 0; f < n_functions; ++f)
    *mine[f] = std::move(*theirs[f]);
  P_ref = copy.P_ref;
  DQ1 = copy.DQ1;
  DQ2 = copy.DQ2;
  ALFA = copy.ALFA;
  entrance_info = copy.entrance_info;
  splines = std::move(copy.splines);   // each spline holds its own copy of the table
  slots = std::move(copy.slots);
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
  slots.clear();
  const size_t n = S.size();
  if (n == 0)
    return;
  slots.resize(std::max<size_t>(HLV::max_number_of_threads, 1));
  if (n == 1)
    return;
  const gsl_interp_type *type = n == 2 ? gsl_interp_linear : gsl_interp_cspline;
  for (const auto *table : functions(*this)) {
    splines.emplace_back(gsl_spline_alloc(type, n));
    if (!splines.back())
      throw std::bad_alloc();
    gsl_spline_init(splines.back().get(), S.data(), table->data(), n);
  }
  for (auto &slot : slots) {
    slot.accelerator.reset(gsl_interp_accel_alloc());
    if (!slot.accelerator)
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
  if (S.size() == 1 && !beam.empty()) {
    entrance_info = beam.front().get_info();
    for (auto &slot : slots)
      slot.last = Step();
  }
}

TransferLine::TwissPoint TransferLine::twiss_at(double s, double fraction, gsl_interp_accel *accelerator) const
{
  TwissPoint q;
  if (S.size() >= 2) {
    for (size_t f = 0; f < n_functions; ++f)
      q[f] = gsl_spline_eval(splines[f].get(), s, accelerator);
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

TransferLine::Step TransferLine::step(int start, int end, int nsteps, size_t thread) const
{
  Slot *slot = thread < slots.size() ? &slots[thread] : nullptr;
  if (slot && slot->last.nsteps == nsteps && slot->last.start == start && slot->last.end == end)
    return slot->last;
  Step st;
  st.start = start;
  st.end = end;
  st.nsteps = nsteps;
  st.L = get_length();
  const double L_table = S.back();   // the length, for any count of rows
  const double s0 = std::clamp((double(start) * st.L) / double(nsteps), 0.0, L_table);
  const double s1 = std::clamp((double(end) * st.L) / double(nsteps), 0.0, L_table);
  const double f0 = std::clamp(double(start) / double(nsteps), 0.0, 1.0);
  const double f1 = std::clamp(double(end) / double(nsteps), 0.0, 1.0);
  st.ds = s1 - s0;
  gsl_interp_accel *accelerator = slot ? slot->accelerator.get() : nullptr;
  const TwissPoint a = twiss_at(s0, f0, accelerator), b = twiss_at(s1, f1, accelerator);
  st.horizontal = PlaneMap(a[beta_x], a[alpha_x], a[mu_x], a[disp_x], a[disp_px], b[beta_x], b[alpha_x], b[mu_x],
                           b[disp_x], b[disp_px], DQ1, st.ds, st.L);
  st.vertical = PlaneMap(a[beta_y], a[alpha_y], a[mu_y], a[disp_y], a[disp_py], b[beta_y], b[alpha_y], b[mu_y],
                         b[disp_y], b[disp_py], DQ2, st.ds, st.L);
  if (slot)
    slot->last = st;
  return st;
}

void TransferLine::track0(Particle &p, int start, int end, int nsteps, size_t thread) const
{
  if (!tracks() || nsteps <= 0)
    return;
  const Step st = step(start, end, nsteps, thread);
  if (!(st.L > 0.0))
    return;   // a line of length 0 is the identity
  const double delta = (p.Pc - P_ref) / P_ref;
  st.horizontal.apply(p.x, p.xp, delta);
  st.vertical.apply(p.y, p.yp, delta);

  // The path of the step, lengthened by the momentum compaction, at the new slopes.
  TimeRates(p).advance(p, (ALFA * delta + 1.0) * st.ds * hypot3(1000.0, p.xp, p.yp));
}
