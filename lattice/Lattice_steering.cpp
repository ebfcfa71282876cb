// Beam-based steering: the lattice's monitors read and its correctors driven as two
// blocks, in the order of get_bpms() and get_correctors(); the orbit response measured by
// tracking, and corrected by a truncated pseudo-inverse.
#include "lattice/Lattice.hh"

#include "beam/ParticleSelector.hh"
#include "core/Messages.hh"
#include "core/ShapeError.hh"
#include "element/Interruption.hh"
#include "lattice/Lattice_claim.hh"
#include "magnets/Bpm.hh"
#include "magnets/Corrector.hh"

#include <Eigen/SVD>

#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <vector>

namespace {

using Correctors = std::vector<std::shared_ptr<Corrector>>;
using Monitors = std::vector<std::shared_ptr<Bpm>>;

bool fits(const Correctors &correctors, const MatrixNd &M)
{
  if (M.rows() == static_cast<Eigen::Index>(correctors.size()) && M.cols() == 2)
    return true;
  throw ShapeError("expected a 2-column matrix with as many rows as correctors in the lattice (" +
                       std::to_string(correctors.size()) + ")",
                   M.rows(), M.cols());
}

} // namespace

MatrixNd Lattice::get_correctors_strengths() const
{
  const Correctors correctors = get_correctors();
  MatrixNd M(correctors.size(), 2);
  for (size_t i = 0; i < correctors.size(); ++i) {
    const Corrector::Pair hv = correctors[i]->get_strength();
    M(i, 0) = hv[0];
    M(i, 1) = hv[1];
  }
  return M;
}

namespace {

// Row i of M, (h, v), given to corrector i, as an edit of the lattice.
void drive_correctors(Lattice &lattice, const MatrixNd &M, void (Corrector::*drive)(double, double), const char *what)
{
  LatticeClaim claim(lattice, LatticeClaim::EDIT, what);
  const Correctors correctors = lattice.get_correctors();
  if (claim && fits(correctors, M))
    for (size_t i = 0; i < correctors.size(); ++i)
      (correctors[i].get()->*drive)(M(i, 0), M(i, 1));
}

} // namespace

void Lattice::set_correctors_strengths(const MatrixNd &M)
{
  drive_correctors(*this, M, &Corrector::set_strength, "Lattice::set_correctors_strengths()");
}

void Lattice::vary_correctors_strengths(const MatrixNd &M)
{
  drive_correctors(*this, M, &Corrector::vary_strength, "Lattice::vary_correctors_strengths()");
}

void Lattice::reset_correctors()
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::reset_correctors()");
  if (!claim)
    return;
  for (const auto &corrector : get_correctors())
    corrector->set_strength(0.0, 0.0);
}

// ---------------------------------------------------------------------------------------
// Monitors, in the order of get_bpms().

namespace {

// One row (x, y) [mm] per monitor, each read once.
MatrixNd readings_of(const Monitors &monitors)
{
  MatrixNd M(monitors.size(), 2);
  for (size_t i = 0; i < monitors.size(); ++i) {
    const StaticVector<3> r = monitors[i]->get_reading();
    M(i, 0) = r[0];
    M(i, 1) = r[1];
  }
  return M;
}

} // namespace

MatrixNd Lattice::get_bpm_readings() const { return readings_of(get_bpms()); }

void Lattice::set_bpm_resolution(double resolution)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::set_bpm_resolution()");
  if (!claim)
    return;
  for (const auto &monitor : get_bpms())
    monitor->set_resolution(resolution);
}

void Lattice::set_bpm_resolution(const VectorNd &resolutions)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::set_bpm_resolution()");
  if (!claim)
    return;
  const Monitors monitors = get_bpms();
  if (resolutions.size() != static_cast<Eigen::Index>(monitors.size()))
    throw ShapeError("expected a vector with as many values as beam-position monitors in the lattice (" +
                     std::to_string(monitors.size()) + "), got " + std::to_string(resolutions.size()));
  for (size_t i = 0; i < monitors.size(); ++i)
    monitors[i]->set_resolution(resolutions[i]);
}


// ---------------------------------------------------------------------------------------
// Response and correction.

namespace {

// Puts a corrector back to the coefficient it had, bit for bit, however the scope is left.
class StrengthsRestored {
public:
  explicit StrengthsRestored(Corrector &c) : corrector(c), saved(c.get_strengths()), hv(c.get_strength()) {}
  ~StrengthsRestored() { corrector.set_strengths(saved); }
  StrengthsRestored(const StrengthsRestored &) = delete;
  StrengthsRestored &operator=(const StrengthsRestored &) = delete;
  const Corrector::Pair &strengths() const { return hv; }   // (h, v) [T mm]

private:
  Corrector &corrector;
  const std::vector<std::complex<double>> saved;
  const Corrector::Pair hv;
};

} // namespace

namespace {

// Rows 0 of the monitors that no particle reached in some run of the measurement (their
// differences compare the beam with nothing), with an error line that says how many.
void forget_missed_monitors(MatrixNd &R, const std::vector<bool> &missed)
{
  const Eigen::Index nbpm = static_cast<Eigen::Index>(missed.size());
  size_t count = 0;
  for (Eigen::Index m = 0; m < nbpm; ++m)
    if (missed[m]) {
      R.row(m).setZero();
      R.row(nbpm + m).setZero();
      ++count;
    }
  if (count > 0)
    HLV::error() << "no particle reached " << count << " of the " << nbpm
                 << " beam-position monitors while the response matrix was measured: their rows are 0.\n";
}

} // namespace

MatrixNd Lattice::get_response_matrix(const Bunch6d &bunch, double k)
{
  // Held for the whole measurement: the correctors are moved between the runs.
  LatticeClaim claim(*this, LatticeClaim::RUN, "Lattice::get_response_matrix()");
  const Correctors correctors = get_correctors();
  const Monitors monitors = get_bpms();
  const Eigen::Index nbpm = static_cast<Eigen::Index>(monitors.size());
  const Eigen::Index ncorr = static_cast<Eigen::Index>(correctors.size());
  MatrixNd R = MatrixNd::Zero(2 * nbpm, 2 * ncorr);
  if (!claim)
    return R;
  // The elements too: the correctors change between the runs.
  const RunHolds holds(*this, "Lattice::get_response_matrix()");
  if (!(std::isfinite(k) && k != 0.0)) {
    HLV::error() << "the excitation strength of the response matrix must be finite and not 0.\n";
    return R;
  }
  // The readings with the corrector set to (h, v).  A monitor that no particle reached
  // reads nothing of the beam: its rows are not measured.
  std::vector<bool> missed(monitors.size(), false);
  auto readings_at = [&](Corrector &c, double h, double v) {
    c.set_strength(h, v);
    run_held(Beam(bunch), false);
    for (size_t m = 0; m < monitors.size(); ++m)
      missed[m] = missed[m] || monitors[m]->get_nparticles() == 0;
    return readings_of(monitors);
  };
  // Column `col` from the readings at +k and -k.
  auto difference = [&](Eigen::Index col, const MatrixNd &plus, const MatrixNd &minus) {
    R.block(0, col, nbpm, 1) = (plus.col(0) - minus.col(0)) / (2.0 * k);
    R.block(nbpm, col, nbpm, 1) = (plus.col(1) - minus.col(1)) / (2.0 * k);
  };
  try {
    for (Eigen::Index i = 0; i < ncorr; ++i) {
      Corrector &c = *correctors[i];
      const StrengthsRestored guard(c);
      const double h = guard.strengths()[0], v = guard.strengths()[1];
      const MatrixNd A = readings_at(c, h + k, v), B = readings_at(c, h - k, v);
      difference(i, A, B);
      const MatrixNd G = readings_at(c, h, v + k), H = readings_at(c, h, v - k);
      difference(ncorr + i, G, H);
    }
  } catch (const TrackingInterrupted &) {
    throw;   // the correctors are back already
  } catch (const std::bad_alloc &) {   // memory ran out: no loss of the beam
    throw;
  } catch (...) {
    HLV::error() << "the beam was lost during the computation of the response matrix. Try reducing the excitation strength\n";
  }
  forget_missed_monitors(R, missed);
  return R;
}

Bunch6d Lattice::orbit_correction(const MatrixNd &R, const MatrixNd &target, const Bunch6d &bunch, double cut)
{
  LatticeClaim claim(*this, LatticeClaim::RUN, "Lattice::orbit_correction()");
  if (!claim)
    return Bunch6d();
  const RunHolds holds(*this, "Lattice::orbit_correction()");
  const Correctors correctors = get_correctors();
  const Monitors monitors = get_bpms();
  const Eigen::Index nbpm = static_cast<Eigen::Index>(monitors.size());
  const Eigen::Index ncorr = static_cast<Eigen::Index>(correctors.size());
  if (R.rows() != 2 * nbpm || R.cols() != 2 * ncorr)
    throw ShapeError("expected a response matrix with two rows per beam-position monitor and two columns per "
                     "corrector (" + std::to_string(2 * nbpm) + " x " + std::to_string(2 * ncorr) + ")",
                     R.rows(), R.cols());
  if (target.rows() != nbpm || target.cols() != 2)
    throw ShapeError("expected a 2-column target orbit with as many rows as beam-position monitors in the lattice (" +
                         std::to_string(nbpm) + ")",
                     target.rows(), target.cols());
  if (!(cut > 0.0))
    cut = 0.0;
  first_bunch(run_held(Beam(bunch), false));
  const MatrixNd E = readings_of(monitors) - target;
  Eigen::VectorXd b(2 * nbpm);
  b << E.col(0), E.col(1);

  // A NaN does not reliably survive the decomposition (it may end as a dropped singular
  // value), so the inputs are tested before it, and the step after it.
  Eigen::VectorXd t = Eigen::VectorXd::Zero(2 * ncorr);
  if (!R.allFinite() || !b.allFinite())
    t.fill(std::numeric_limits<double>::quiet_NaN());
  else if (R.size() > 0) {
    const Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::ColPivHouseholderQRPreconditioner> svd(
      R, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd &sigma = svd.singularValues();
    Eigen::VectorXd inverse = Eigen::VectorXd::Zero(sigma.size());
    for (Eigen::Index j = 0; j < sigma.size(); ++j)
      if (sigma[j] > cut * sigma[0] && sigma[j] > 0.0)
        inverse[j] = 1.0 / sigma[j];
    t = svd.matrixV() * inverse.asDiagonal() * (svd.matrixU().transpose() * b);
  }
  if (!t.allFinite()) {
    HLV::error() << "the orbit correction is not finite (readings or response matrix not finite); the correctors are left unchanged.\n";
    return first_bunch(run_held(Beam(bunch), false));
  }
  for (Eigen::Index i = 0; i < ncorr; ++i)
    correctors[i]->vary_strength(-t[i], -t[ncorr + i]);
  return first_bunch(run_held(Beam(bunch), false));
}

Bunch6d Lattice::orbit_correction(const MatrixNd &R, const Bunch6d &bunch, double cut)
{
  return orbit_correction(R, MatrixNd::Zero(get_nbpms(), 2), bunch, cut);
}

Bunch6d Lattice::orbit_correction(const Bunch6d &bunch, double cut)
{
  // One particle that is not finite would make the reference not finite, lost at once:
  // the response measured would be nothing.  The others are steered as without it.
  const FiniteSelector finite;
  const Particle average = bunch.get_average_particle(finite);
  const double population = average.Q != 0.0 ? bunch.get_total_charge(finite) / average.Q : 0.0;
  MatrixNd phase_space(1, 6);
  phase_space << average.x, average.xp, average.y, average.yp, average.t, average.Pc;
  const Bunch6d reference(average.mass, population, average.Q, phase_space);

  const VectorNd resolutions = get_bpm_resolution();
  set_bpm_resolution(0.0);
  const MatrixNd R = get_response_matrix(reference, 0.001);
  set_bpm_resolution(resolutions);
  return orbit_correction(R, bunch, cut);
}
