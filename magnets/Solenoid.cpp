#include "magnets/Solenoid.hh"

#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/FieldBlock.hh"
#include "magnets/EllipticIntegrals.hh"
#include "magnets/FringeExtent.hh"
#include "magnets/MagnetMaps.hh"
#include "magnets/SpinPrecession.hh"
#include "magnets/UnknownStrength.hh"

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

bool Solenoid::needs_autophase() const { return std::isnan(B); }

void Solenoid::autophase(const Particle &reference) { set_KS(reference.Pc / reference.Q, KS); }

void Solenoid::track0_initialize(Beam &beam, bool backward)
{
  report_unknown_strength(needs_autophase(), "Solenoid", "the field");
  Element::track0_initialize(beam, backward);
}

Solenoid::Solenoid() : table(std::make_shared<TableCache>()) {}

Solenoid::Solenoid(double L, double B, double R) : Solenoid(L, B, R, R, 1) {}

namespace {

// Radii [m] of a winding that exists: finite and not negative (a radius of -1e10 m set
// the field table's search going for minutes).
bool radii_describe_a_winding(double R_in, double R_out)
{
  return R_in >= 0.0 && R_out >= 0.0 && std::isfinite(R_in) && std::isfinite(R_out);
}

} // namespace

Solenoid::Solenoid(double L, double B, double R_in, double R_out, int nsheets)
  : length(finite_length(L)), B(B), R_in(1000.0 * R_in), R_out(1000.0 * R_out), nsheets(nsheets)
{
  if (!radii_describe_a_winding(R_in, R_out))
    throw std::invalid_argument("Solenoid: the radii must be finite and not negative");
  init();
}

void Solenoid::init()
{
  if (!(nsheets >= 1)) {
    HLV::error() << "Solenoid: the number of current sheets must be at least 1; using 1\n";
    nsheets = 1;
  }
  const int n = nsheets;
  sheet_radii.resize(size_t(n) + 1);
  for (int i = 0; i <= n; ++i) sheet_radii[size_t(i)] = ((n - i) * R_in + i * R_out) / n;
  // A radius of 0 is the hard-edge solenoid of optics codes: it has no aperture.
  aperture = Aperture();
  if (R_in > 0.0)
    aperture.set_aperture(R_in / 1000.0, -1.0, "circular");
  set_F();
  table = std::make_shared<TableCache>();
}

void Solenoid::set_F()
{
  const double L = 1000.0 * length;
  const double Rm = (R_in + R_out) / 2.0;
  if (Rm == 0.0) {
    F = 0.0;
    return;
  }
  const double b_c = (L / 2.0) / std::hypot(Rm, L / 2.0);
  F = fringe_extent([&](double x) { return 0.5 * ((L - x) / std::hypot(Rm, L - x) + x / std::hypot(Rm, x)) - fringe_cut_fraction * b_c; },
                    Rm > L ? Rm : L);
}

void Solenoid::set_length(double L)
{
  if (!accepts_length(L, "Solenoid::set_length()"))
    return;
  length = L;
  init();
}

void Solenoid::set_R(double R) { set_R(R, R); }

void Solenoid::set_R(double Rin, double Rout)
{
  if (!radii_describe_a_winding(Rin, Rout)) {
    HLV::error() << "Solenoid::set_R() requires finite radii >= 0.\n";
    return;
  }
  R_in = 1000.0 * Rin;
  R_out = 1000.0 * Rout;
  init();
}

// --- the exact field of the sheets ------------------------------------------------------------

// Field of one sheet of radius R per unit B, at radius r > 0, between the ends at axial
// distances zeta_plus (from the entrance) and zeta_minus (from the exit).
StaticVector<2> Solenoid::unit_sheet_field(double r, double zeta_plus, double zeta_minus, double R) const
{
  const auto terms = [&](double zeta) {
    const double m = 4.0 * r * R / (zeta * zeta + (r + R) * (r + R));
    const double k = std::sqrt(m);
    const double D = std::hypot(r + R, zeta);
    const elliptic::Complete c = elliptic::complete(k, R != r ? 4.0 * r * R / ((r + R) * (r + R)) : 0.0);
    const double K = c.K, E = c.E;
    const double Pi = R != r ? c.Pi : 0.0;
    return StaticVector<2>(((m - 2.0) * K + 2.0 * E) * D / r, (zeta / D) * (K + Pi * (R - r) / (R + r)));
  };
  const StaticVector<2> plus = terms(zeta_plus), minus = terms(zeta_minus);
  return StaticVector<2>((plus[0] - minus[0]) / 12.566370614359172, (plus[1] - minus[1]) / 6.283185307179586);
}

StaticVector<2> Solenoid::unit_field(double r, double z) const
{
  const double zc = 500.0 * length;
  const double zeta_plus = z + zc, zeta_minus = z - zc;
  if (zeta_plus < -F || zeta_minus > F)
    return StaticVector<2>();
  const auto sheet = [&](double R) {
    if (r != 0.0)
      return unit_sheet_field(r, zeta_plus, zeta_minus, R);
    // On the axis; a sheet of radius 0 is the hard edge, B/2 exactly at either end.
    if (R == 0.0) {
      const auto sgn = [](double v) { return double((v > 0.0) - (v < 0.0)); };
      return StaticVector<2>(0.0, 0.5 * (sgn(zeta_plus) - sgn(zeta_minus)));
    }
    return StaticVector<2>(0.0, 0.5 * (zeta_plus / std::hypot(R, zeta_plus) - zeta_minus / std::hypot(R, zeta_minus)));
  };
  if (R_in == R_out || sheet_radii.size() < 2)
    return sheet(R_in);
  StaticVector<2> sum;
  for (size_t k = 0; k + 1 < sheet_radii.size(); ++k) sum += sheet((sheet_radii[k] + sheet_radii[k + 1]) / 2.0);
  return sum / double(sheet_radii.size() - 1);
}

std::pair<double, double> Solenoid::get_field_exact(double r, double z) const
{
  const StaticVector<2> b = unit_field(r, z);
  return {B * b[0], B * b[1]};
}

// --- the table ---------------------------------------------------------------------------------

std::shared_ptr<const Solenoid::Table> Solenoid::build_table() const
{
  auto mesh = std::make_shared<Table>(Nr, Nz);
  const double dr = 2.0 * R_out / double(Nr - 1);
  const double dz = (500.0 * length + F) / double(Nz - 1);
  parallel_for(HLV::number_of_threads, size_t(0), Nr, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      for (size_t j = 0; j < Nz; ++j) mesh->elem(i, j) = unit_field(double(i) * dr, double(j) * dz);
  });
  // A node on an end ring of a sheet has no finite field: it takes the mean of its finite
  // neighbours, so that the interpolation around it stays finite.
  const auto finite = [](const StaticVector<2> &v) { return std::isfinite(v[0]) && std::isfinite(v[1]); };
  std::vector<std::pair<size_t, size_t>> singular;
  for (size_t i = 0; i < Nr; ++i)
    for (size_t j = 0; j < Nz; ++j)
      if (!finite(mesh->elem(i, j)))
        singular.emplace_back(i, j);
  std::vector<StaticVector<2>> replacement(singular.size());
  for (size_t s = 0; s < singular.size(); ++s) {
    const auto [i, j] = singular[s];
    StaticVector<2> sum;
    int count = 0;
    for (const auto &[di, dj] : {std::pair<int, int>{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
      const size_t a = i + size_t(di), b = j + size_t(dj);
      if (a < Nr && b < Nz && finite(mesh->elem(a, b))) {
        sum += mesh->elem(a, b);
        ++count;
      }
    }
    replacement[s] = count ? sum / double(count) : StaticVector<2>();
  }
  for (size_t s = 0; s < singular.size(); ++s) mesh->elem(singular[s].first, singular[s].second) = replacement[s];
  return mesh;
}

class Solenoid::TableCache {
public:
  const Table &get(const Solenoid &solenoid);

private:
  std::mutex mutex;
  std::shared_ptr<const Table> table;
  std::atomic<const Table *> ready{nullptr};
};

const Solenoid::Table &Solenoid::TableCache::get(const Solenoid &solenoid)
{
  if (const Table *t = ready.load(std::memory_order_acquire))
    return *t;
  // Inside a parallel loop (a volume's field queries) the build runs inline on the first
  // thread to get here while the others wait for it.  Outside one, the build takes the
  // pool and so must not hold the lock: a loop already holding the pool could have workers
  // waiting for this lock.  Two such callers at once may both build; the first one wins.
  std::shared_ptr<const Table> built;
  if (!parallel_for_detail::inside_parallel_for())
    built = solenoid.build_table();
  std::lock_guard<std::mutex> lock(mutex);
  if (!table) {
    table = built ? std::move(built) : solenoid.build_table();
    ready.store(table.get(), std::memory_order_release);
  }
  return *table;
}

// The magnetic field at a point, shared by the point and the block queries; `mesh` is
// fetched on the first point that reads the table.  The hypotenuses are plain roots
// wherever the sums of squares allow (inside the table always but on the axis' rounding).
inline StaticVector<3> Solenoid::magnetic_field(double x, double y, double z, const Table *&mesh) const
{
  const double zc = 500.0 * length;
  if (x * x + y * y > 4.0 * R_out * R_out) {
    const double r = hypot2(x, y);
    const StaticVector<2> b = unit_field(r, z - zc) * B;
    return StaticVector<3>(b[0] * x / r, b[0] * y / r, b[1]);
  }
  const double fz = double(Nz - 1) * std::fabs(z - zc) / (F + zc);
  if (std::isnan(fz))
    return StaticVector<3>();
  if (!mesh)
    mesh = &table->get(*this);
  if (x == 0.0 && y == 0.0)
    return StaticVector<3>(0.0, 0.0, B * (*mesh)(0.0, fz)[1]);
  const double r = hypot2(x, y);
  const StaticVector<2> b = (*mesh)(double(Nr - 1) * r / (2.0 * R_out), fz) * B;
  const double Br = z < zc ? -b[0] : b[0];
  return StaticVector<3>(Br * x / r, Br * y / r, b[1]);
}

Element::Field Solenoid::get_field(double x, double y, double z, double) const
{
  const Table *mesh = nullptr;
  return Field(StaticVector<3>(), magnetic_field(x, y, z, mesh));
}

void Solenoid::get_fields(FieldBlock &block, double) const
{
  const Table *mesh = nullptr;
  const StaticVector<3> zero;
  for (size_t k = 0; k < block.n; ++k)
    block.set_field(k, zero, magnetic_field(block.x[k], block.y[k], block.z[k], mesh));
}

// --- the map -----------------------------------------------------------------------------------

namespace {

// Up to this angle sin(theta) rounds to theta (theta^2 / 6 below an ulp of 1): there s / k
// is the step itself, also for k = 0.
constexpr double sin_rounds_to_angle = 3.650024149988857e-8;

} // namespace

void Solenoid::track0(Particle &p, int i0, int i1, int N, size_t thread) const
{
  if (i1 == i0)
    return;
  const int dir = i1 > i0 ? 1 : -1;
  const double ds = dir * length / N;   // m
  const double ell = 1000.0 * ds;       // mm
  const double k = 0.5 * B * HLV::Tm_in_MeV / (p.Pc / p.Q);   // 1/m
  const double theta = k * ds;
  const double s = std::sin(theta), c = std::cos(theta);
  const double s_over_k = std::fabs(theta) <= sin_rounds_to_angle ? ds : s / k;
  const double m12 = c * s_over_k, m14 = s * s_over_k;
  const double cc = c * c, sc = s * c, ss = s * s;
  const TimeRates rates(p);
  const StaticVector<3> field(0.0, 0.0, B);
  for (int i = i0; i != i1; i += dir) {
    if (!aperture.contains(p.x, p.y))
      return p.lost_at(i * length / N);
    const StepPoint start(p);
    const double x = p.x, xp = p.xp, y = p.y, yp = p.yp;
    p.x = cc * x + m12 * xp + sc * y + m14 * yp;
    p.xp = -k * sc * x + cc * xp - k * ss * y + sc * yp;
    p.y = -sc * x - m14 * xp + cc * y + m12 * yp;
    p.yp = k * ss * x - sc * xp - k * sc * y + cc * yp;
    // Inside the field the transverse speed is constant: the kinetic slopes are the
    // slopes outside plus the entrance kick k (y, -x), so that the squared slope is
    // xp^2 + yp^2 + k^2 r^2 + 2 k (xp y - yp x) [mrad^2] all along the step.
    const double v2 = xp * xp + yp * yp + k * k * (x * x + y * y) + 2.0 * k * (xp * y - yp * x);
    const double dt = rates.advance(p, ell * (1.0 + 0.5e-6 * v2));
    precess_spin(p, start.middle(p), field, dt);
  }
}
