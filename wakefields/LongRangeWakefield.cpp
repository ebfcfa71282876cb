/*
 * Turns tables of damped modes into transverse kicks. A kick position picks one table row, whose
 * usable modes are reduced to ready constants in `modes`; w_x, w_y, the kernel fill and its step
 * all read that shared list, so load_row_at has to run before them. A single bunch then goes
 * through the binned convolution, while a train of two or more takes centroid wakes alone. The row
 * stays loaded after a kick, until the next one replaces it.
 */
#include "wakefields/LongRangeWakefield.hh"

#include "core/Messages.hh"
#include "core/ShapeError.hh"
#include "element/Element.hh"
#include "element/Interruption.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace {

// An all-NaN polarization makes modes_of set both plane factors to 1, so x and y feel the same
// wake.
MatrixNd nan_like(const MatrixNd &A)
{
  return MatrixNd(A.rows(), A.cols(), std::numeric_limits<double>::quiet_NaN());
}

bool same_shape(const MatrixNd &a, const MatrixNd &b) { return a.rows() == b.rows() && a.cols() == b.cols(); }

std::string shape_of(const MatrixNd &a) { return std::to_string(a.rows()) + " x " + std::to_string(a.cols()); }

} // namespace

LongRangeWakefield::LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q,
                                       const MatrixNd &polarization, double S0, double S1)
  : S0(S0), S1(S1)
{
  // A mode read past the end of a smaller matrix would be memory that is not the user's.
  if (!same_shape(f1, A) || !same_shape(Q, A) || !same_shape(polarization, A))
    throw ShapeError("in LongRangeWakefield(), A, f1, Q, and polarization must be matrices with the same size, got " +
                     shape_of(A) + ", " + shape_of(f1) + ", " + shape_of(Q) + " and " + shape_of(polarization));
  this->A = A;
  this->f1 = f1;
  this->Q = Q;
  this->polarization = polarization;
  // Until a kick loads its own row, w_x and w_y answer for the middle one: row 2 of 4.
  if (A.rows() > 0)
    modes_of(A.rows() / 2, true, modes);
}

LongRangeWakefield::LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q,
                                       const MatrixNd &polarization)
  : LongRangeWakefield(A, f1, Q, polarization, 0.0, -1.0)
{
}

LongRangeWakefield::LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, double S0, double S1)
  : LongRangeWakefield(A, f1, Q, nan_like(A), S0, S1)
{
}

LongRangeWakefield::LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q)
  : LongRangeWakefield(A, f1, Q, nan_like(A), 0.0, -1.0)
{
}

// The modes of row r that act: wavelength lambda = c / f1, damping pi / (Q lambda),
// wavenumber 2 pi / lambda.
void LongRangeWakefield::modes_of(Eigen::Index r, bool with_polarization, std::vector<Mode> &out) const
{
  out.clear();
  for (Eigen::Index m = 0; m < A.cols(); ++m) {
    const double a = A(r, m), f = f1(r, m), q = Q(r, m);
    if (std::isnan(a) || std::isnan(q) || std::isnan(f))
      continue;
    const double lambda = 299792458.0 / f / 1e9;
    // An infinite f1 gives lambda = 0, which would be divided by below. f1 = 0 passes: lambda is
    // infinite, the wavenumber 0, and the mode adds nothing.
    if (lambda == 0.0 || q == 0.0)
      continue;
    const double theta = with_polarization ? polarization(r, m) : std::numeric_limits<double>::quiet_NaN();
    const bool both = std::isnan(theta);
    out.push_back({a, M_PI / (q * lambda), 2.0 * M_PI / lambda, both ? 1.0 : std::cos(theta * M_PI / 180.0),
                     both ? 1.0 : std::sin(theta * M_PI / 180.0)});
  }
}

double LongRangeWakefield::mode_sum(const std::vector<Mode> &modes, double s, Plane plane)
{
  double sum = 0.0;
  for (const Mode &m : modes) {
    const double p = plane == X ? m.px : plane == Y ? m.py : 1.0;
    // With s negative the exponential decays for positive Q and f1. For lambda = 0.3 m and Q = 10,
    // s = -0.075 m gives exp(-0.079) sin(-pi/2), about -0.92 A.
    sum += m.A * std::exp(m.damping * s) * std::sin(m.wavenumber * s) * p;
  }
  return sum;
}

double LongRangeWakefield::w_transv(double s) const
{
  if (s >= 0.0 || A.rows() == 0)
    return 0.0;
  // A local list, so that this const call leaves the current row in `modes` alone.
  std::vector<Mode> row;
  double sum = 0.0;
  for (Eigen::Index r = 0; r < A.rows(); ++r) {
    modes_of(r, false, row);
    sum += mode_sum(row, s, NONE);
  }
  return sum / static_cast<double>(A.rows());
}

void LongRangeWakefield::load_row_at(double S_mm)
{
  const Eigen::Index R = A.rows();
  if (R == 0)
    return;
  double u;
  // Only this branch needs the owning element. Otherwise, with R = 4, S0 = 0 and S1 = 2 m, a kick
  // at 1250 mm has u = 2.5 and takes row 2.
  if (S1 == -1.0)
    u = S_mm * static_cast<double>(R) / (1000.0 * lock_owner()->get_length());
  else
    u = static_cast<double>(R) * (S_mm - 1000.0 * S0) / (1000.0 * (S1 - S0));
  // Before the first section (or at an undefined position) the first row, past the last
  // the last.
  const Eigen::Index r = !(u >= 1.0) ? 0 : u >= static_cast<double>(R) ? R - 1 : static_cast<Eigen::Index>(u);
  modes_of(r, true, modes);
}

void LongRangeWakefield::sample(double delta)
{
  // wake_long is not filled, as compute_force turns the longitudinal term off.
  std::vector<double> *const out[] = {&binning.wake_x, &binning.wake_y};
  kernel.average(delta, binning.nbins, wake_shape(), 2, [this](double s, double *w) {
    w[0] = w_x(s);
    w[1] = w_y(s);
  }, out);
}

// The modes of the row change within a quarter of their shortest wavelength or damping
// length.
WakeShape LongRangeWakefield::wake_shape() const
{
  WakeShape shape;
  // The lambda = 0.3 m, Q = 10 mode allows 0.075 m by wavelength and 0.24 m by damping, so 0.075 m
  // is kept. A zero wavenumber or damping gives infinity and sets no limit.
  for (const Mode &m : modes)
    shape.step = std::min({shape.step, M_PI / 2.0 / std::fabs(m.wavenumber), 0.25 / std::fabs(m.damping)});
  return shape;
}

Bunch6d LongRangeWakefield::compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double,
                                          const ParticleSelector &selector)
{
  // Smaller bunches get zero or NaN rows without reading the modes, so they need no row and no
  // owner.
  if (bunch.size() >= 2)
    load_row_at(S_mm);
  WakeTerms terms;
  terms.longitudinal = false;
  terms.separate_y = true;
  return binned_force(F, bunch, selector, terms, false);
}

Bunch6dT LongRangeWakefield::compute_force(MatrixNd &F, const Bunch6dT &bunch, double, const ParticleSelector &)
{
  F = MatrixNd(Eigen::Index(bunch.size()), 3, 0.0);
  HLV::error() << "Long-range wakefields cannot be used with Bunch6dT\n";
  return Bunch6dT(0);
}

Beam LongRangeWakefield::compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                                       const ParticleSelector &selector)
{
  F.resize(beam.size());
  for (auto &f : F)
    f = MatrixNd();
  if (beam.size() == 1)
    compute_force(F[0], beam[0], S_mm, dS_mm, selector);
  if (beam.size() < 2)
    return Beam();
  // One row serves the whole train, loaded before the threads of add_centroid_wakes read it
  // through w_x and w_y.
  load_row_at(S_mm);
  const std::vector<BunchCentroid> centroids = bunch_centroids(beam, selector);
  // Zero rows, not own wakes, are what the centroid wakes are added to here.
  for (size_t b = 0; b < beam.size(); ++b)
    F[b] = MatrixNd(Eigen::Index(beam[b].size()), 3, 0.0);
  add_centroid_wakes(F, beam, centroids, selector, false, [this](double s) { return w_x(s); },
                     [this](double s) { return w_y(s); }, [](double) { return 0.0; });
  return Beam();
}
