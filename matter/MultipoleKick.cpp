/*
 * Turns a list of complex multipole coefficients into one Lorentz force row per particle. The
 * constructor and set_Bn check the list and store it rescaled to millimetres, the unit of the
 * particle positions; get_Bn undoes the scaling. Both compute_force overloads share one template,
 * which only reads the stored list.
 */
#include "matter/MultipoleKick.hh"

#include "core/Constants.hh"
#include "core/ConstructionFailure.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

bool all_finite(const std::vector<std::complex<double>> &Bn)
{
  return std::all_of(Bn.begin(), Bn.end(),
                     [](const std::complex<double> &b) { return std::isfinite(b.real()) && std::isfinite(b.imag()); });
}

const char *const not_finite = "the coefficients of MultipoleKick must be finite numbers";

} // namespace

MultipoleKick::MultipoleKick(const std::vector<std::complex<double>> &Bn)
{
  // Checked here as well because set_Bn only reports a bad list and returns, which would leave a
  // constructed object without its field.
  if (!all_finite(Bn))
    HLV::fail_construction(std::string("MultipoleKick(): ") + not_finite);
  set_Bn(Bn);
}

void MultipoleKick::set_Bn(const std::vector<std::complex<double>> &coefficients)
{
  if (!all_finite(coefficients)) {
    HLV::error() << "MultipoleKick::set_Bn(): " << not_finite << "; the field stays as it was\n";
    return;
  }
  Bn = coefficients;
  double scale = 1.0;
  for (auto &b : Bn) {
    // Coefficient n is divided by 1000^n: a gradient of 5 T/m (n = 1) is kept as 0.005 T/mm.
    b /= scale;
    scale *= 1000.0;
  }
}

std::vector<std::complex<double>> MultipoleKick::get_Bn() const
{
  std::vector<std::complex<double>> coefficients = Bn;
  double scale = 1.0;
  for (auto &b : coefficients) {
    b *= scale;
    scale *= 1000.0;
  }
  return coefficients;
}

Bunch6d MultipoleKick::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double,
                                     const ParticleSelector &selector)
{
  return compute_force_(F, bunch, selector);
}

Bunch6dT MultipoleKick::compute_force(MatrixNd &F, const Bunch6dT &bunch, double, const ParticleSelector &selector)
{
  return compute_force_(F, bunch, selector);
}

namespace {

std::complex<double> transverse_position(const Particle &p) { return {p.x, p.y}; }
std::complex<double> transverse_position(const ParticleT &p) { return {p.X, p.Y}; }

} // namespace

template <class Bunch>
Bunch MultipoleKick::compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector) const
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  F.resize(Eigen::Index(N), 3);
  const SelectorCall selected(selector);
  // Each index range writes only its own rows of F, so the threads need no lock.
  parallel_for(std::max<size_t>(HLV::number_of_threads, 1), size_t(0), N, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const auto &p = particles[i];
      if (!selected(p) || p.Q == 0.0) {   // a neutral particle feels nothing, even without a velocity
        // Resizing F does not clear it, so a skipped particle must still have its row written.
        F.row(Eigen::Index(i)).setZero();
        continue;
      }
      // sum of Bn z^n / n!, the power and the factorial carried along.
      const std::complex<double> z = transverse_position(p);
      std::complex<double> sum = 0.0, w = 1.0;
      for (size_t n = 0; n < Bn.size(); ++n) {
        // Here w is z^n / n!. With Bn = {0, 0.005} and z = 2 + i, sum ends at 0.01 + 0.005i, so By
        // = 0.01 T and Bx = 0.005 T.
        sum += Bn[n] * w;
        w *= z / double(n + 1);
      }
      const double By = sum.real(), Bx = sum.imag();
      const StaticVector<3> beta = p.get_Vx_Vy_Vz();
      // Dividing by 1e6 gives MeV/m.
      const double k = p.Q * HLV::clight / 1e6;
      F(Eigen::Index(i), 0) = -k * beta[2] * By;
      F(Eigen::Index(i), 1) = k * beta[2] * Bx;
      F(Eigen::Index(i), 2) = k * (beta[0] * By - beta[1] * Bx);
    }
  });
  return Bunch(0);
}
