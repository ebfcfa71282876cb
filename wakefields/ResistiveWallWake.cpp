#include "wakefields/ResistiveWallWake.hh"

#include "core/ConstructionFailure.hh"
#include "core/Messages.hh"
#include "element/Element.hh"

#include <boost/math/quadrature/exp_sinh.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {

const double half_Z0 = 188.365156704938;                // Ohm
const double pi_over_4Z0c = 6.954062851293041;          // pi 1e12 / (4 Z0 c), pC/(V m)
const double long_range_long = 278.90000906579525;      // 32 sqrt(pi) pi_over_4Z0c / sqrt(2)
const double pi_over_4Z0c_transverse = 3477.0314256465203;   // 500 pi_over_4Z0c
const double long_range_transv = 956949.0655045467;     // 16 sqrt(pi) 3477.03.. sqrt(Z0 / 2) / sqrt(2)
const double four_sqrt3 = 6.928203230275509;
const double copper = 5.8e7;                            // S/m

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

void check_positive(double v, const char *what)
{
  if (!positive_finite(v))
    HLV::fail_construction(std::string("in ResistiveWallWake(), the ") + what + " must be a positive finite number");
}

// The wakes are computed through b^2, b^4 and s0^3 = b^2 / (Z0/2 sigma), dividing by each:
// a pipe for which one of them is not a normal finite number (a radius below about 1e-77 m
// or above 1e77 m, a conductivity near the ends of the doubles) has wakes that are not
// finite, and the quadrature would stop on them.
bool finite_wakes(double b, double sigma)
{
  const double b2 = b * b;
  return std::isnormal(b2) && std::isnormal(b2 * b2) && std::isnormal(b2 / (half_Z0 * sigma));
}

std::string pipe_text(double b, double sigma)
{
  std::ostringstream text;
  text << "a pipe radius of " << b << " m with a conductivity of " << sigma << " S/m";
  return text.str();
}

void check_finite_wakes(double b, double sigma)
{
  if (!finite_wakes(b, sigma))
    HLV::fail_construction("in ResistiveWallWake(), " + pipe_text(b, sigma) +
                           " gives wakes that are not finite numbers");
}

double conductivity_of(std::string material)
{
  std::transform(material.begin(), material.end(), material.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char *, double> table[] = {
    {"aluminum", 3.5e7}, {"aluminium", 3.5e7}, {"carbon", 1e5},        {"graphite", 2.5e6},
    {"iron", 9.929e6},   {"stainless-steel", 1e6}, {"copper", copper},
  };
  for (const auto &[name, sigma] : table)
    if (material == name)
      return sigma;
  HLV::warning() << "in ResistiveWallWake(), unknown material '" << material
                 << "': the wall is taken as copper, 5.8e7 S/m\n";
  return copper;
}

// The integrals of the short-range forms; one integrator per thread, reused.
template <typename F>
double integral_to_infinity(F f)
{
  thread_local boost::math::quadrature::exp_sinh<double> integrator;
  return integrator.integrate(f);
}

} // namespace

ResistiveWallWake::ResistiveWallWake() : radius(0.0), sigma(0.0) {}

ResistiveWallWake::ResistiveWallWake(double sigma) : sigma(sigma) { check_positive(sigma, "conductivity"); }

ResistiveWallWake::ResistiveWallWake(double radius, double sigma) : radius(radius), sigma(sigma)
{
  check_positive(radius, "pipe radius");
  check_positive(sigma, "conductivity");
  check_finite_wakes(radius, sigma);
}

ResistiveWallWake::ResistiveWallWake(double radius, std::string material)
  : radius(radius), sigma(conductivity_of(std::move(material)))
{
  check_positive(radius, "pipe radius");
  check_finite_wakes(radius, sigma);
}

ResistiveWallWake::ResistiveWallWake(std::string material) : sigma(conductivity_of(std::move(material))) {}

double ResistiveWallWake::s0_cubed() const
{
  if (!(positive_finite(radius) && positive_finite(sigma)))
    throw std::domain_error("in ResistiveWallWake, the pipe radius and the conductivity must be positive finite "
                            "numbers (a wake made without a radius takes it from its element's aperture)");
  if (!finite_wakes(radius, sigma))
    throw std::domain_error("in ResistiveWallWake, " + pipe_text(radius, sigma) +
                            " gives wakes that are not finite numbers (a wake made without a radius takes it from "
                            "its element's aperture)");
  return radius * radius / (half_Z0 * sigma);
}

double ResistiveWallWake::w_long(double s) const
{
  if (!(s <= 0.0))
    return 0.0;
  const double b = radius, x = -s * s * s / s0_cubed();
  if (x > 1000.0)
    return -1.0 / (std::sqrt(x) * b * b * long_range_long);
  const double u = std::cbrt(x);
  // t^2 e^(-u t^2) / (t^6 + 8), written so that it is finite (0) where t^2 overflows.
  const double I = integral_to_infinity([u](double t) {
    const double t2 = t * t;
    return std::exp(-u * t2) / (t2 * t2 + 8.0 / t2);
  });
  const double w = (std::exp(-u) * std::cos(std::sqrt(3.0) * u) / 3.0 - M_SQRT2 * I / M_PI) / (pi_over_4Z0c * b * b);
  return s == 0.0 ? 0.5 * w : w;
}

double ResistiveWallWake::w_transv(double s) const
{
  if (!(s < 0.0))
    return 0.0;
  const double b = radius, s03 = s0_cubed(), x = -s * s * s / s03;
  if (x > 1000.0)
    return -1.0 / (long_range_transv * b * b * b * std::sqrt(sigma * -s));
  const double s0 = std::cbrt(s03), u = -s / s0;
  const double J = integral_to_infinity([u](double t) {
    const double t2 = t * t;
    return std::exp(-u * t2) / (t2 * t2 * t2 + 8.0);
  });
  const double r3u = std::sqrt(3.0) * u;
  return s0 * (std::exp(-u) * (std::cos(r3u) / 12.0 - std::sin(r3u) / four_sqrt3) - M_SQRT2 * J / M_PI) /
         (pi_over_4Z0c_transverse * b * b * b * b);
}

bool ResistiveWallWake::take_radius()
{
  if (!std::isnan(radius))
    return false;
  const std::shared_ptr<Element> owner = element.lock();
  if (!owner)
    return false;
  const Aperture &aperture = owner->get_aperture();
  radius = std::sqrt((aperture.rx / 1000.0) * (aperture.ry / 1000.0));
  return true;
}

void ResistiveWallWake::finish_train() noexcept
{
  if (train_took_radius)
    radius = std::numeric_limits<double>::quiet_NaN();
  train_took_radius = false;
}

// The wakes change within s0 of the source and, beyond, as powers of the distance; the
// near scale is 10 s0 / 8, so that 10 s0, where they change form, is a cut.
WakeShape ResistiveWallWake::wake_shape() const
{
  WakeShape shape;
  shape.near = 1.25 * std::cbrt(s0_cubed());
  return shape;
}

// The kernel costs quadratures within 10 s0 of the source: it is kept while the bin
// width, the bin count and the pipe repeat.
void ResistiveWallWake::sample(double delta)
{
  const size_t nbins = binning.nbins;
  if (samples_of.valid && samples_of.delta == delta && samples_of.radius == radius && samples_of.sigma == sigma &&
      samples_of.nbins == nbins)
    return;
  samples_of.valid = false;
  BinnedWake::sample(delta);
  samples_of = {delta, radius, sigma, nbins, true};
}

template <typename BUNCH>
BUNCH ResistiveWallWake::compute_force_(MatrixNd &F, const BUNCH &bunch, const ParticleSelector &selector)
{
  // The radius is the element's only for this computation, whatever way it ends.
  struct Borrowed {
    ResistiveWallWake &wake;
    bool took;
    ~Borrowed()
    {
      if (took)
        wake.radius = std::numeric_limits<double>::quiet_NaN();
    }
  } borrowed{*this, bunch.size() != 0 && take_radius()};
  return binned_force(F, bunch, selector, WakeTerms(), true);
}

template Bunch6d ResistiveWallWake::compute_force_(MatrixNd &, const Bunch6d &, const ParticleSelector &);
template Bunch6dT ResistiveWallWake::compute_force_(MatrixNd &, const Bunch6dT &, const ParticleSelector &);
