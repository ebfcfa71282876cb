// The statistics records computed over plain particle arrays: the formulas of the records,
// independent of the bunch classes that feed them.
#include "beam/Bunch6dT.hh"
#include "beam/Bunch6dT_info_stats.hh"
#include "beam/Bunch6d.hh"
#include "beam/Bunch6d_info_lanes.hh"
#include "core/CpuFeatures.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using test_support::captured_errors;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

struct P6 {  // the fields a Bunch6d particle offers
  double mass = 1, x = 0, xp = 0, y = 0, yp = 0, t = 0, Pc = 10, N = 1, Sx = 0, Sy = 0, Sz = 0;
  bool alive = true;
};

struct PT {  // the fields a Bunch6dT particle offers
  double mass = 1, X = 0, Px = 0, Y = 0, Py = 0, Z = 0, Pz = 10, N = 1, Sx = 0, Sy = 0, Sz = 0;
  bool alive = true;
};

const auto alive = [](const auto &p) { return p.alive; };

Bunch6d_info info6d(const std::vector<P6> &ps, double m_ref, double P_ref, double S = 0.0)
{
  std::vector<double> work;
  return bunch6d_stats::compute_info(ps.data(), ps.size(), alive, S, m_ref, P_ref, work);
}

Bunch6dT_info info6dT(const std::vector<PT> &ps, double m_ref, double P_ref, double t = 0.0)
{
  std::vector<double> work;
  return bunch6dT_stats::compute_info(ps.data(), ps.size(), alive, t, m_ref, P_ref, work);
}

P6 p6(double x, double xp) { P6 p; p.x = x, p.xp = xp; return p; }

} // namespace

TEST(Bunch6dInfo, FiveParticleExample)
{
  // (x, xp) = (0,0), (2,0), (−2,0), (0,1), (0,−1) at P = 10, m = 1, plus a lost particle
  // with NaN coordinates that must not poison anything.
  std::vector<P6> ps = {p6(0, 0), p6(2, 0), p6(-2, 0), p6(0, 1), p6(0, -1)};
  P6 lost = p6(NaN, NaN);
  lost.Pc = NaN, lost.alive = false;
  ps.insert(ps.begin() + 2, lost);
  const Bunch6d_info i = info6d(ps, 1.0, 10.0, 2.5);
  EXPECT_EQ(i.S, 2.5);
  EXPECT_DOUBLE_EQ(i.sigma_x, std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(i.emitt_x, 10.0);
  EXPECT_DOUBLE_EQ(i.beta_x, 2.0);
  EXPECT_EQ(i.alpha_x, 0.0);
  EXPECT_DOUBLE_EQ(i.mean_E, std::sqrt(101.0));
  EXPECT_DOUBLE_EQ(i.mean_K, std::sqrt(101.0) - 1.0);
  EXPECT_EQ(i.transmission, 5.0);
  EXPECT_EQ(i.rmax, 2.0);
  EXPECT_EQ(i.xmax, 2.0);
  // One energy for all: no dispersion, a zero longitudinal emittance.
  EXPECT_EQ(i.disp_x, 0.0);
  EXPECT_EQ(i.emitt_z, 0.0);
  EXPECT_EQ(i.emitt_6d, 0.0);
  EXPECT_TRUE(std::isnan(i.alpha_z));
}

TEST(Bunch6dInfo, DispersionIsSeparatedFromTheBetatronMotion)
{
  // Betatron (x0, xp) and energy deviation dE on the corners of a cube: all their
  // covariances vanish exactly.  x = x0 + D·pt_dev, pt_dev = 1000·dE/P_ref.
  const double a = 1.5, b = 0.5, dE = 0.02, D = 0.7, m = 1.0, P0 = 10.0;
  const double E0 = std::hypot(m, P0);
  std::vector<P6> ps;
  for (int i = 0; i < 8; ++i) {
    const double x0 = (i & 1) ? a : -a, xp = (i & 2) ? b : -b, de = (i & 4) ? dE : -dE;
    P6 p = p6(x0 + D * 1000.0 * de / P0, xp);
    const double E = E0 + de;
    p.Pc = std::sqrt((E - m) * (E + m));
    ps.push_back(p);
  }
  const Bunch6d_info i = info6d(ps, m, P0);
  EXPECT_NEAR(i.disp_x, D, 1e-9);
  EXPECT_NEAR(i.disp_px, 0.0, 1e-9);
  EXPECT_NEAR(i.alpha_x, 0.0, 1e-9);
  EXPECT_NEAR(i.beta_x, a / b, 1e-9);  // from the dispersion-free emittance
  const double var_pt = 8.0 / 7.0 * std::pow(1000.0 * dE / P0, 2);
  const double var_x = 8.0 / 7.0 * a * a + D * D * var_pt, var_xp = 8.0 / 7.0 * b * b;
  EXPECT_NEAR(i.emitt_x, (P0 / m) * std::sqrt(var_x * var_xp), 1e-9);  // projected
  EXPECT_NEAR(i.sigma_pt, std::sqrt(var_pt), 1e-9);
}

TEST(Bunch6dInfo, DegenerateSelections)
{
  // Nothing selected: zero means, extents and second moments, zero transmission.
  std::vector<P6> ps = {p6(1, 2), p6(3, 4)};
  for (P6 &p : ps)
    p.alive = false;
  Bunch6d_info i = info6d(ps, 1, 10, 4.0);
  EXPECT_EQ(i.S, 4.0);
  EXPECT_EQ(i.mean_x, 0.0);
  EXPECT_EQ(i.mean_E, 0.0);
  EXPECT_EQ(i.rmax, 0.0);
  EXPECT_EQ(i.transmission, 0.0);

  // One selected: its own values and extents, zero second moments.
  ps[1].alive = true, ps[1].y = 4, ps[1].N = 1e6;
  i = info6d(ps, 1, 10);
  EXPECT_EQ(i.mean_x, 3.0);
  EXPECT_EQ(i.mean_xp, 4.0);
  EXPECT_EQ(i.rmax, 5.0);
  EXPECT_EQ(i.rmax99p9, 5.0);
  EXPECT_EQ(i.xmax90, 3.0);
  EXPECT_EQ(i.ymax99, 4.0);
  EXPECT_EQ(i.sigma_x, 0.0);
  EXPECT_EQ(i.emitt_x, 0.0);
  EXPECT_EQ(i.beta_x, 0.0);
  EXPECT_EQ(i.transmission, 1e6);

  // An empty bunch is all zero but S.
  i = info6d({}, 1, 10, 7.0);
  EXPECT_EQ(i.S, 7.0);
  EXPECT_EQ(i.mean_E, 0.0);
}

TEST(Bunch6dTInfo, OneSelectedParticleGivesNaNSpreadsAndZeroDeterminants)
{
  std::vector<PT> ps(3);
  ps[0].alive = ps[2].alive = false;
  ps[1].X = 3, ps[1].Y = -4;
  const Bunch6dT_info i = info6dT(ps, 1, 10, 2.0);
  EXPECT_EQ(i.t, 2.0);
  EXPECT_EQ(i.mean_X, 3.0);
  EXPECT_EQ(i.rmax, 5.0);
  EXPECT_TRUE(std::isnan(i.sigma_X));
  EXPECT_TRUE(std::isnan(i.emitt_x));
  EXPECT_TRUE(std::isnan(i.alpha_x));
  EXPECT_TRUE(std::isnan(i.beta_x));
  EXPECT_EQ(i.emitt_4d, 0.0);
  EXPECT_EQ(i.emitt_6d, 0.0);

  ps[1].alive = false;
  const Bunch6dT_info none = info6dT(ps, 1, 10);
  EXPECT_EQ(none.sigma_X, 0.0);
  EXPECT_EQ(none.emitt_x, 0.0);
  EXPECT_EQ(none.mean_Pz, 0.0);
}

TEST(Bunch6dTInfo, ScalingTheMomentaKeepsTheTwissFunctions)
{
  std::mt19937 rng(5);
  std::normal_distribution<double> g;
  std::vector<PT> ps(2000);
  for (PT &p : ps) {
    const double u = g(rng), v = g(rng), w = g(rng);
    p.X = u, p.Px = 0.01 * (v - 0.3 * u), p.Y = 0.5 * v, p.Py = 0.02 * w;
    p.Z = w, p.Pz = 100 + 0.1 * u + 0.05 * w;
  }
  const Bunch6dT_info a = info6dT(ps, 1, 100);
  for (PT &p : ps)
    p.Px *= 3, p.Py *= 3, p.Pz *= 3;
  const Bunch6dT_info b = info6dT(ps, 1, 300);
  EXPECT_NEAR(b.alpha_x, a.alpha_x, 1e-9 * std::abs(a.alpha_x));
  EXPECT_NEAR(b.beta_x, a.beta_x, 1e-9 * a.beta_x);
  EXPECT_NEAR(b.beta_y, a.beta_y, 1e-9 * a.beta_y);
  EXPECT_NEAR(b.emitt_x, 3 * a.emitt_x, 1e-9 * a.emitt_x);
  EXPECT_NEAR(b.disp_x, a.disp_x, 1e-9 * std::abs(a.disp_x));
  EXPECT_NE(a.disp_x, 0.0);
}

namespace {

// The five-particle example as a Bunch6d, with a lost particle of NaN coordinates inserted.
Bunch6d five_particle_bunch()
{
  MatrixNd M(6, 11);
  M << 0, 0, 0, 0, 0, 10, 1, -1, 1, NaN, 0,  //
      2, 0, 0, 0, 0, 10, 1, -1, 1, NaN, 1,   //
      NaN, NaN, NaN, NaN, NaN, NaN, 1, -1, 1, 0.5, 2,  //
      -2, 0, 0, 0, 0, 10, 1, -1, 1, NaN, 3,  //
      0, 1, 0, 0, 0, 10, 1, -1, 1, NaN, 4,   //
      0, -1, 0, 0, 0, 10, 1, -1, 1, NaN, 5;
  Bunch6d b(1.0, 1.0, 1.0, MatrixNd(0, 6));
  b.set_phase_space(M);
  return b;
}

// Rejects the particles with id 0.
struct NotFirst : ParticleSelector {
  bool operator()(const Particle &p) const override { return p.is_valid() && p.get_id() != 0; }
  bool operator()(const ParticleT &p) const override { return p.is_valid() && p.get_id() != 0; }
};

} // namespace

TEST(Bunch6dInfo, OfABunchWithALostParticle)
{
  Bunch6d b = five_particle_bunch();
  b.S = 3.0;
  Bunch6d_info i;
  EXPECT_EQ(captured_errors([&] { i = b.get_info(); }), "");
  EXPECT_EQ(i.S, 3.0);
  EXPECT_DOUBLE_EQ(i.sigma_x, std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(i.emitt_x, 10.0);
  EXPECT_DOUBLE_EQ(i.beta_x, 2.0);
  EXPECT_EQ(i.alpha_x, 0.0);
  EXPECT_DOUBLE_EQ(i.mean_E, std::sqrt(101.0));
  EXPECT_EQ(i.transmission, 5.0);

  // Without the reference particle the average alive particle stands in, with a warning.
  b.get_particle(0).Pc = 20.0;
  b.get_particle(0).lost_at(1.0);
  EXPECT_EQ(captured_errors([&] { i = b.get_info(); }),
            "warning: as the beam's first particle was lost, Bunch6d::get_info() will use the "
            "beam centroid as reference particle.\n");
  EXPECT_EQ(i.transmission, 4.0);
  EXPECT_DOUBLE_EQ(i.sigma_x, std::sqrt(8.0 / 3.0));
  EXPECT_DOUBLE_EQ(i.emitt_x, 10.0 * std::sqrt(8.0 / 3.0 * 2.0 / 3.0));
  EXPECT_EQ(Bunch6d().get_info().S, 0.0);
}

TEST(Bunch6dTInfo, TheSelectorAlsoChoosesTheReferenceParticle)
{
  // Particle 0 is alive but not selected: P_ref and m_ref come from the selection's average.
  MatrixNd M(4, 8);
  M << 0, 0, 0, 0, 0, 100, 1, -1,  //
      1, 0.1, 0, 0, 0, 10, 2, -1,   //
      -1, -0.1, 0, 0, 1, 10, 2, -1,  //
      0, 0.2, 0, 0, -1, 10, 2, -1;
  const Bunch6dT b(M);
  Bunch6dT_info i;
  EXPECT_EQ(captured_errors([&] { i = b.get_info(NotFirst()); }),
            "warning: as the beam's first particle was lost, Bunch6dT::get_info() will use the "
            "beam centroid as reference particle.\n");
  EXPECT_EQ(i.transmission, 3.0);
  EXPECT_DOUBLE_EQ(i.mean_E, (2 * std::hypot(2.0, 10.0, 0.1) + std::hypot(2.0, 10.0, 0.2)) / 3);
  // ε_x over X = (1, −1, 0), Px = (0.1, −0.1, 0.2): Σ00 = 1, Σ11 = 0.07/3, Σ01 = 0.1; one Pz,
  // so the betas use the plain emittances; P_ref is that of the average (0.2/3, 0, 10).
  const double ex = std::sqrt(1.0 * 0.07 / 3 - 0.01);
  EXPECT_NEAR(i.emitt_x, ex * 1000.0 / 2.0, 1e-9);
  EXPECT_NEAR(i.beta_x, 1.0 / (ex * 1000.0 / std::hypot(0.2 / 3, 10.0)), 1e-12);
  EXPECT_NEAR(i.alpha_x, -0.1 / ex, 1e-12);
  EXPECT_EQ(captured_errors([&] { i = b.get_info(); }), "");
}

// Statistics of a bunch of many blocks, with lost particles, are the same bytes whatever
// the thread count (the moments add their blocks in order; the extents select from the
// same values).
TEST(BunchInfo, BitIdenticalForAnyThreadCount)
{
  test_support::ThreadCount keep;
  std::mt19937 rng(17);
  std::normal_distribution<double> g;
  const Eigen::Index n = 60001;
  MatrixNd M(n, 8);
  for (Eigen::Index i = 0; i < n; ++i)
    M.row(i) << g(rng), 2 * g(rng), g(rng), g(rng), 3 * g(rng), 100 + g(rng), 0.511, -1;
  Bunch6d b(M);
  for (size_t i = 1; i < size_t(n); i += 13)
    b.get_particle(i).lost_at(1.0);
  const Bunch6dT bT(b);
  HLV::number_of_threads = 1;
  const Bunch6d_info one = b.get_info();
  const Bunch6dT_info oneT = bT.get_info();
  EXPECT_GT(one.rmax90, 0.0);
  for (size_t threads : {2, 3, 8}) {
    HLV::number_of_threads = threads;
    const Bunch6d_info many = b.get_info();
    const Bunch6dT_info manyT = bT.get_info();
    EXPECT_TRUE(bunch_test::same_bytes(one, many)) << threads << " threads";
    EXPECT_TRUE(bunch_test::same_bytes(oneT, manyT)) << threads << " threads";
  }
}

namespace {

// The per-particle sums over particle_values (the generic block_moments) of p[0 … n−1], each
// selected particle's x and y to the collector when given.
bunch6d_stats::Block generic_block_moments(const std::vector<Particle> &ps, const uint8_t *selected,
                                           ExtentCollector *collector)
{
  using namespace bunch6d_stats;
  auto select = [&](size_t i) { return selected ? selected[i] != 0 : ps[i].is_valid(); };
  auto values = [&](size_t i, double *v) { particle_values(ps[i], v); };
  auto visit = [&](size_t i, const double *v) {
    if (collector)
      collector->add(i, v[x], v[y]);
  };
  return statistics_detail::block_moments<count, 6, Pc + 1>(0, ps.size(), select, values, visit);
}

// Each kernel against the generic sums on ps, with and without the extents' values, for the
// alive particles or those of selected: the one particle_block_moments takes, the portable
// one and, for the alive particles where this processor runs it, the AVX-512 one.  The
// values kept are compared in order (the slots past them are scratch), then what finish()
// makes of them: the same extents, or the same thresholds that proved too high.  Both at
// thresholds given and at thresholds each kernel takes from the block's own size (those of
// own_thresholds over the generic sums).  A chunk to bring in meanwhile, shorter than the
// block, changes nothing.
void expect_kernel_as_generic(const std::vector<Particle> &ps, const uint8_t *selected)
{
  using namespace bunch6d_stats;
  using Kernel =
      Block (*)(const Particle *, size_t, const uint8_t *, ExtentCollector::BlockKeep *, std::span<const Particle>);
  const size_t n = ps.size();
  const Block expected = generic_block_moments(ps, selected, nullptr);
  std::vector<std::pair<std::string, Kernel>> kernels = {{"dispatched", particle_block_moments}};
  if (n > lanes) {
    kernels.push_back({"portable", lane_block_moments});
    if (!selected && avx512_runs())
      kernels.push_back({"AVX-512", [](const Particle *p, size_t m, const uint8_t *, ExtentCollector::BlockKeep *k,
                                       std::span<const Particle> following) {
                           return wide_block_moments(p, m, k, following);
                         }});
  }
  const std::vector<Particle> following(n / 2 + 3, ps.back());
  const double per_rms[3] = {1.2, 0.9, 0.8};
  std::array<double, 3> own{};
  own_thresholds(expected, per_rms, own.data());
  for (const bool own_size : {false, true}) {
    const std::array<double, 3> thresholds = own_size ? own : std::array<double, 3>{1.0, 0.5, 0.5};
    std::vector<double> work_a;
    ExtentCollector a(work_a, n);
    a.set_thresholds(thresholds);
    generic_block_moments(ps, selected, &a);
    const ExtentCollector::Kept kept_a = a.block_keep(0).kept;
    const std::vector<double> values_a = work_a;
    TransverseExtents ea;
    const bool finished = a.finish(expected.count, ea);
    for (const auto &[name, kernel] : kernels) {
      SCOPED_TRACE(name + (own_size ? ", thresholds from the block's own size" : ", thresholds given"));
      std::vector<double> work_b;
      ExtentCollector b(work_b, n);
      b.set_thresholds(own_size ? std::array<double, 3>{0.0, 0.0, 0.0} : thresholds);
      ExtentCollector::BlockKeep keep = b.block_keep(0);
      if (own_size)
        keep.per_rms = per_rms;
      EXPECT_TRUE(bunch_test::same_bytes(kernel(ps.data(), n, selected, &keep, following), expected));
      EXPECT_TRUE(bunch_test::same_bytes(kernel(ps.data(), n, selected, nullptr, {}), expected));
      b.kept_block(0, keep);
      for (size_t e = 0; e < 3; ++e) {
        EXPECT_TRUE(bunch_test::same_bytes(keep.kept.threshold[e], thresholds[e])) << "extent " << e;
        ASSERT_EQ(keep.kept.count[e], kept_a.count[e]) << "extent " << e;
        EXPECT_EQ(std::memcmp(values_a.data() + e * n, work_b.data() + e * n, kept_a.count[e] * sizeof(double)), 0)
            << "extent " << e;
        EXPECT_TRUE(bunch_test::same_bytes(keep.kept.max[e], kept_a.max[e])) << "extent " << e;
      }
      TransverseExtents eb;
      EXPECT_EQ(b.finish(expected.count, eb), finished);
      EXPECT_TRUE(bunch_test::same_bytes(ea, eb));
    }
  }
}

} // namespace

// The lanes of the Bunch6d statistics kernel give the bits of the per-particle sums, also for
// particles whose hypotenuses leave the plain roots, NaN values, lost particles and a
// selection, and keep the extent values that ExtentCollector::add keeps.
TEST(Bunch6dInfo, TheBlockKernelGivesThePerParticleSums)
{
  std::mt19937 rng(29);
  std::normal_distribution<double> g;
  const size_t n = statistics_detail::block_size - 3;
  std::vector<Particle> ps(n);
  std::vector<uint8_t> chosen(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = ps[i];
    p = bunch_test::particle(g(rng), g(rng), g(rng), g(rng), g(rng), 100.0 + g(rng));
    p.Sx = g(rng), p.Sy = g(rng), p.Sz = g(rng), p.N = 1.0 + i % 3;
    chosen[i] = i % 5 != 2;
  }
  ps[0].lost_at(0.0);              // the first alive particle is not the first
  ps[7].xp = 1e200;                // slopes beyond the plain root
  ps[8].mass = 1e-170, ps[8].Pc = 1e-170;   // an energy below it
  ps[9].lifetime = -1.0;
  ps[11].yp = NaN;
  for (const uint8_t *selected : {static_cast<const uint8_t *>(nullptr), static_cast<const uint8_t *>(chosen.data())}) {
    expect_kernel_as_generic(ps, selected);
    TransverseExtents e;
    std::vector<double> work;
    ExtentCollector c(work, n);
    c.set_thresholds({1.0, 0.5, 0.5});
    ASSERT_TRUE(c.finish(generic_block_moments(ps, selected, &c).count, e));
    EXPECT_GT(e.r.q90, 1.0);
  }
}

// A block that takes its thresholds from its own size sets them at the given multiples of
// its rms of r, |x| and |y| about 0 (r's squared), the mean included; a block of fewer than
// a quarter of a statistics block alive keeps every value, and so does a threshold that
// is not a finite number.
TEST(Bunch6dInfo, ABlockTakesItsThresholdsFromItsOwnSize)
{
  using namespace bunch6d_stats;
  constexpr size_t n = statistics_detail::block_size;
  std::mt19937 rng(37);
  std::normal_distribution<double> g;
  std::vector<Particle> ps(n);
  for (Particle &p : ps)
    p = bunch_test::particle(3.0 + 2.0 * g(rng), g(rng), g(rng), g(rng), g(rng), 100.0);
  const double none = ExtentCollector::Kept::none, inf = std::numeric_limits<double>::infinity();
  struct Case {
    size_t alive;
    std::array<double, 3> per_rms;
    bool set[3];
  };
  for (const Case c : {Case{n, {1.0, 0.9, 0.8}, {true, true, true}}, Case{n / 4, {1.0, 0.9, 0.8}, {true, true, true}},
                       Case{n / 4 - 1, {1.0, 0.9, 0.8}, {false, false, false}},
                       Case{n, {NaN, inf, 0.8}, {false, false, true}}}) {
    SCOPED_TRACE(std::to_string(c.alive) + " alive");
    std::vector<Particle> block = ps;
    for (size_t i = c.alive; i < n; ++i)
      block[i].lost_at(0.0);
    long double xx = 0, yy = 0;
    for (size_t i = 0; i < c.alive; ++i)
      xx += (long double)block[i].x * block[i].x, yy += (long double)block[i].y * block[i].y;
    const double rms[3] = {double(std::sqrt((xx + yy) / c.alive)), double(std::sqrt(xx / c.alive)),
                           double(std::sqrt(yy / c.alive))};
    double threshold[3];
    own_thresholds(particle_block_moments(block.data(), n, nullptr, nullptr), c.per_rms.data(), threshold);
    for (size_t e = 0; e < 3; ++e) {
      if (!c.set[e]) {
        EXPECT_EQ(threshold[e], none) << "extent " << e;
        continue;
      }
      const double t = c.per_rms[e] * rms[e];
      EXPECT_NEAR(threshold[e], e == 0 ? t * t : t, 1e-12 * t * t) << "extent " << e;
    }
  }
}

// The AVX-512 kernel keeps the groups of one block for its keeping loop: a longer run, at
// thresholds given or from its own size, goes the portable way and gives its bits.
TEST(Bunch6dInfo, ARunLongerThanABlockKeepsAsThePortableKernel)
{
  using namespace bunch6d_stats;
  if (!avx512_runs())
    GTEST_SKIP() << "no AVX-512 here";
  const size_t n = statistics_detail::block_size + 9;
  std::mt19937 rng(41);
  std::normal_distribution<double> g;
  std::vector<Particle> ps(n);
  for (Particle &p : ps)
    p = bunch_test::particle(g(rng), g(rng), g(rng), g(rng), g(rng), 100.0 + g(rng));
  const double per_rms[3] = {1.0, 0.9, 0.9};
  for (const double *scale : {static_cast<const double *>(nullptr), per_rms}) {
    SCOPED_TRACE(scale ? "thresholds from the run's own size" : "thresholds given");
    std::vector<double> work[2];
    ExtentCollector::BlockKeep keep[2];
    Block block[2];
    for (size_t k = 0; k < 2; ++k) {
      work[k].assign(3 * n, 0.0);
      keep[k] = {work[k].data(), n, {}, scale};
      std::fill(keep[k].kept.threshold, keep[k].kept.threshold + 3, 0.5);
      block[k] = k == 0 ? wide_block_moments(ps.data(), n, &keep[k]) : lane_block_moments(ps.data(), n, nullptr, &keep[k]);
    }
    EXPECT_TRUE(bunch_test::same_bytes(block[0], block[1]));
    for (size_t e = 0; e < 3; ++e) {
      ASSERT_EQ(keep[0].kept.count[e], keep[1].kept.count[e]) << "extent " << e;
      EXPECT_GT(keep[0].kept.count[e], 0u);
      EXPECT_EQ(std::memcmp(work[0].data() + e * n, work[1].data() + e * n, keep[0].kept.count[e] * sizeof(double)), 0);
    }
  }
}

// The kernel takes the particles eight at a time: a block of any size, whose first alive
// particle lies anywhere in a group or past the first groups, or that has none, still sums
// as the per-particle code, and the lost particles' lanes (NaN coordinates) add nothing.
TEST(Bunch6dInfo, TheBlockKernelTakesBlocksOfAnySizeAndAnyFirstParticle)
{
  struct Case {
    size_t n, first;   // the block's size and its first alive particle (n: none)
  };
  std::mt19937 rng(31);
  std::normal_distribution<double> g;
  for (const Case c : {Case{1, 0}, Case{7, 3}, Case{8, 7}, Case{9, 8}, Case{23, 13}, Case{5, 5},
                       Case{statistics_detail::block_size, statistics_detail::block_size - 6}}) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", first " + std::to_string(c.first));
    std::vector<Particle> ps(c.n);
    for (size_t i = 0; i < c.n; ++i) {
      Particle &p = ps[i];
      p = bunch_test::particle(g(rng), g(rng), g(rng), g(rng), g(rng), 100.0 + g(rng));
      if (i < c.first || (i - c.first) % 7 == 3) {
        p.x = p.xp = p.Pc = p.N = NaN;
        p.lost_at(0.0);
      }
    }
    expect_kernel_as_generic(ps, nullptr);
    EXPECT_EQ(bunch6d_stats::particle_block_moments(ps.data(), c.n, nullptr, nullptr).count,
              size_t(std::count_if(ps.begin(), ps.end(), [](const Particle &p) { return p.is_valid(); })));
  }
}
