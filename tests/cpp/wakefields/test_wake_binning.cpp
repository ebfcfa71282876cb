// The binned convolution that every wake shares, checked against the direct sum over
// particle pairs with the same wake functions.
#include "wake_fixtures.hh"

#include "core/Settings.hh"
#include "support/test_support.hh"
#include "wakefields/LongRangeWakefield.hh"
#include "wakefields/ResistiveWallWake.hh"
#include "wakefields/ShortRangeWakefield.hh"
#include "wakefields/Wakefield_1d.hh"

#include <random>

namespace {

using namespace wake_test;

struct WakeCase {
  const char *name;
  std::function<std::shared_ptr<BinnedWake>()> make;
  bool longitudinal;
  double tolerance = 1e-10;   // the wall's wakes are quadratures good to 1.5e-8
};

Mesh1d table(std::vector<double> v)
{
  Mesh1d m(v.size());
  std::copy(v.begin(), v.end(), m.data());
  return m;
}

MatrixNd mode(double v) { return filled(1, 1, v); }

std::vector<WakeCase> wake_cases()
{
  return {
    {"tabulated linear",
     [] {
       return std::make_shared<Wakefield_1d<Mesh1d_LINT>>(table({0.0, -3.0, -5.0, -4.0, -1.0}),
                                                          table({9.0, 7.0, 2.0, -1.0, 0.5}), 0.002);
     },
     true},
    {"tabulated cubic",
     [] {
       return std::make_shared<Wakefield_1d<Mesh1d_CINT>>(table({0.0, -3.0, -5.0, -4.0, -1.0}),
                                                          table({9.0, 7.0, 2.0, -1.0, 0.5}), 0.002);
     },
     true},
    {"short-range", [] { return std::make_shared<ShortRangeWakefield>(0.004, 0.008, 0.01); }, true},
    {"resistive wall", [] { return std::make_shared<ResistiveWallWake>(0.005, 5.8e7); }, true, 3e-8},
    {"long-range",
     [] { return std::make_shared<LongRangeWakefield>(mode(2.0), mode(3.0), mode(50.0), mode(30.0), 0.0, 1.0); },
     false},
  };
}

Wake x_wake(const BinnedWake &w)
{
  if (auto lr = dynamic_cast<const LongRangeWakefield *>(&w))
    return [lr](double s) { return lr->w_x(s); };
  return [&w](double s) { return w.w_transv(s); };
}

Wake y_wake(const BinnedWake &w)
{
  if (auto lr = dynamic_cast<const LongRangeWakefield *>(&w))
    return [lr](double s) { return lr->w_y(s); };
  return [&w](double s) { return w.w_transv(s); };
}

// Particles on the nodes of 512 bins over 8 mm/c (exact in binary, 1/64 mm/c apart),
// mixed charges and weights, a lost particle among them.
std::vector<Source> on_node_bunch()
{
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> node(1, 511);
  std::uniform_real_distribution<double> offset(-2.0, 2.0), weight(0.5e7, 3e7);
  std::vector<Source> s{{0.0, 0.3, -0.2, -1.0, 2e7}, {8.0, -0.1, 0.4, -1.0, 1e7}};
  for (int i = 0; i < 40; ++i)
    s.push_back({node(gen) / 64.0, offset(gen), offset(gen), i % 5 == 0 ? 1.0 : -1.0, weight(gen)});
  return s;
}

// Charges on the nodes feel each other through the wakes averaged over the bins around
// their distance (their own charge over the half bin ahead): the sum over the pairs with
// those averages, computed here by adaptive quadrature.  Every wake changes within a bin
// somewhere: the resistive wall within s0 = 13 um of the source (the bins are 15.6 um),
// the iris fits near the source, the tables at their nodes, the modes everywhere.  A lost
// particle and one whose position is not a number ride along: the first feels nothing,
// the second gets a NaN row, and neither changes the others' forces.
TEST(WakeBinning, EveryBinnedForceIsThePairSumOfTheWakesAveragedOverTheBins)
{
  const double delta = 8.0 / 512 / 1000;   // m
  const std::vector<Source> sources = on_node_bunch();
  const Source lost{3.0, 5.0, 5.0, -1.0, 1e9}, not_finite{4.0, NAN, 0.1, -1.0, 1e9};
  Bunch6d bunch = bunch_of(sources);
  bunch.append({electron(lost), electron(not_finite)});
  bunch.get_particle(sources.size()).lost_at(0.0);
  std::vector<Source> sourcesT = sources;
  sourcesT.push_back(not_finite);
  Bunch6dT bunchT = bunchT_of(sourcesT);
  const Eigen::Index n = Eigen::Index(sources.size());
  for (const WakeCase &c : wake_cases()) {
    SCOPED_TRACE(c.name);
    auto wake = c.make();
    wake->set_nbins(512);
    const Wake none = [](double) { return 0.0; };
    const MatrixNd expected =
      direct_sum(sources, binned(x_wake(*wake), delta), binned(y_wake(*wake), delta),
                 c.longitudinal ? binned([&](double s) { return wake->w_long(s); }, delta) : none);
    MatrixNd F, FT;
    wake->compute_force(F, bunch, 0.0, 1.0, ParticleSelector());
    wake->compute_force(FT, bunchT, 1.0, ParticleSelector());
    ASSERT_EQ(F.rows(), n + 2);
    EXPECT_EQ(F.row(n).norm(), 0.0) << "a lost particle feels nothing";
    EXPECT_TRUE(F.row(n + 1).array().isNaN().all());
    for (int col = 0; col < 3; ++col) {
      EXPECT_LT(column_error(F.topRows(n), expected, col), c.tolerance) << col;
      if (c.longitudinal) {   // the long-range wake refuses bunches in time
        EXPECT_LT(column_error(FT.topRows(n), expected, col), c.tolerance) << col;
        EXPECT_TRUE(FT.row(n).array().isNaN().all());
      }
    }
  }
}

// Head and tail d apart in one bin, the table's spacing: each node stands for a charge
// spread over the bins beside it.  The head feels its own charge through the wake averaged
// over [0, d] with the weight 1 - u (u = s / d): W(u) = 5 - 4 u gives 5/2 - 4/6 = 11/6.
// The tail feels its own the same way, and the head's through the wake averaged over
// [0, 2d] with the hat's weight: u (5 - 4 u) on [0, 1] and (1 - v)(1 - v / 2) on [0, 1]
// beyond d, 5/2 - 4/3 + 1/2 - 1/12 = 19/12.  Across: W(u) = -2 u, then -2 + v: own
// -2/6, the head's -2/3 - 1 + 1/6 = -3/2.
TEST(WakeBinning, TwoParticlesInOneBin)
{
  Wakefield_1d<Mesh1d_LINT> wake(table({0.0, -2.0, -1.0, 0.0}), table({5.0, 1.0, 0.5, 0.0}), 0.002, 1);
  const double Q = -1.0, N = 3e8, q = Q * N / HLV::pC, x = 0.7, d = 2.0;
  const std::vector<Source> pair{{0.0, x, 0.0, Q, N}, {d, x, 0.0, Q, N}};
  MatrixNd F, FT;
  wake.compute_force(F, bunch_of(pair), 0.0, 1.0, ParticleSelector());
  wake.compute_force(FT, bunchT_of(pair), 1.0, ParticleSelector());
  for (const MatrixNd *M : {&F, &FT}) {
    EXPECT_NEAR((*M)(0, 2), -Q * q * 11.0 / 6 / 1e6, 1e-14 * std::fabs(q));
    EXPECT_NEAR((*M)(1, 2), -Q * q * (19.0 / 12 + 11.0 / 6) / 1e6, 1e-14 * std::fabs(q));
    EXPECT_NEAR((*M)(0, 0), -Q * x * q * (-2.0 / 6) / 1e6, 1e-14 * std::fabs(q));
    EXPECT_NEAR((*M)(1, 0), -Q * x * q * (-1.5 - 2.0 / 6) / 1e6, 1e-14 * std::fabs(q));
  }
}

// Bunches that cannot be binned for want of length are one bin holding all their charge:
// each particle feels the whole charge through the wake at s = 0 (half the table's node 0,
// Z0 c / (2 pi b^2) for a round pipe of radius b).  The one finite selected particle of a
// bunch takes its effect's one-particle rule, whatever the bunch's size; a particle that is
// not finite gets a NaN row and leaves the others alone.  The tabulated wake and the
// resistive wall alike: a charge alone feels half the wake it leaves.
TEST(WakeBinning, DegenerateBunches)
{
  Wakefield_1d<Mesh1d_LINT> tabulated(table({0.0, -2.0}), table({5.0, 1.0}), 0.002);
  const double b = 0.01;
  ResistiveWallWake wall(b, 5.8e7);
  const Source a{1.0, 0.5, 0.5, -1.0, 1e8};
  Bunch6d one_lost = bunch_of({a, {2.0, 0.5, 0.5, -1.0, 1e8}});
  one_lost.get_particle(1).lost_at(0.0);
  Bunch6d two_of_three = bunch_of({a, {2.0, 0.5, 0.5, -1.0, 1e8}, a});
  two_of_three.get_particle(1).lost_at(0.0);
  // The particles' charge q [pC] times the wake at s = 0 [V/pC/m], in MeV/m (Q = -1).
  const double q = -1e8 / HLV::pC, table_self = q * 2.5 / 1e6, wall_self = q * Z0 * c / (2 * M_PI * b * b) * 1e-18;
  struct Row {
    const char *name;
    Bunch6d bunch;
    std::vector<double> charges;   // per row: charges q felt through the wake at s = 0
    int nan_row;                   // the row of a particle that is not finite, -1 for none
  };
  const std::vector<Row> rows{
    {"empty", Bunch6d(), {}, -1},
    {"lone particle", bunch_of({a}), {1}, -1},
    {"all at one t", bunch_of({a, a, a}), {3, 3, 3}, -1},
    {"two of three at one t", two_of_three, {2, 0, 2}, -1},
    {"a spread too short to bin",
     bunch_of({{0.0, 0.5, 0.5, -1.0, 1e8}, {1e-310, 0.5, 0.5, -1.0, 1e8}}), {2, 2}, -1},
    {"a spread whose bins would be subnormal",
     bunch_of({{0.0, 0.5, 0.5, -1.0, 1e8}, {1e-304, 0.5, 0.5, -1.0, 1e8}, {3e-305, 0.5, 0.5, -1.0, 1e8}}),
     {3, 3, 3}, -1},
    {"one selected of two", one_lost, {1, 0}, -1},
    {"a time not finite", bunch_of({a, {NAN, 0.0, 0.0, -1.0, 1e8}}), {1, 0}, 1},
    {"a weight not finite", bunch_of({a, {2.0, 0.0, 0.0, -1.0, INFINITY}}), {1, 0}, 1},
    {"a lone particle not finite", bunch_of({{1.0, NAN, 0.5, -1.0, 1e8}}), {0}, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    MatrixNd F = filled(2, 2, 7.0), G = filled(2, 2, 7.0);
    tabulated.compute_force(F, r.bunch, 0.0, 1.0, ParticleSelector());
    wall.compute_force(G, r.bunch, 0.0, 1.0, ParticleSelector());
    ASSERT_EQ(F.rows(), Eigen::Index(r.bunch.size()));
    ASSERT_EQ(F.cols(), 3);
    for (Eigen::Index i = 0; i < F.rows(); ++i) {
      const bool nan_row = i == r.nan_row;
      EXPECT_EQ(F.row(i).array().isNaN().all(), nan_row) << i;
      EXPECT_EQ(G.row(i).array().isNaN().all(), nan_row) << i;
      if (nan_row)
        continue;
      EXPECT_NEAR(F(i, 2), r.charges[size_t(i)] * table_self, 1e-12 * std::fabs(table_self)) << i;
      EXPECT_NEAR(G(i, 2), r.charges[size_t(i)] * wall_self, 1e-8 * std::fabs(wall_self)) << i;   // w_long(0) of the wall is a quadrature
      EXPECT_EQ(F.row(i).head(2).norm(), 0.0) << i;
      EXPECT_EQ(G.row(i).head(2).norm(), 0.0) << i;
    }
  }
}

// The transverse self term of one bin: every particle feels the whole dipole moment
// sum (x - dx) q through the transverse wake at s = 0, half the table's node 0.
TEST(WakeBinning, ABunchOfNoLengthFeelsItsWholeDipoleMoment)
{
  Wakefield_1d<Mesh1d_LINT> tabulated(table({4.0, -2.0}), table({5.0, 1.0}), 0.002);
  const std::vector<Source> sources{{1.0, 0.5, -0.2, -1.0, 1e8}, {1.0, -0.1, 0.7, -1.0, 3e8}, {1.0, 0.4, 0.1, 1.0, 2e8}};
  double qx = 0.0, qy = 0.0, q = 0.0;
  for (const Source &s : sources)
    q += s.Q * s.N / HLV::pC, qx += s.x * s.Q * s.N / HLV::pC, qy += s.y * s.Q * s.N / HLV::pC;
  for (bool in_time : {false, true}) {
    SCOPED_TRACE(in_time ? "Bunch6dT" : "Bunch6d");
    MatrixNd F;
    if (in_time)
      tabulated.compute_force(F, bunchT_of(sources), 1.0, ParticleSelector());
    else
      tabulated.compute_force(F, bunch_of(sources), 0.0, 1.0, ParticleSelector());
    ASSERT_EQ(F.rows(), 3);
    for (size_t i = 0; i < sources.size(); ++i) {
      const double minus_Q = -sources[i].Q / 1e6;
      EXPECT_NEAR(F(Eigen::Index(i), 0), minus_Q * qx * 2.0, 1e-12 * std::fabs(qx * 2e-6)) << i;
      EXPECT_NEAR(F(Eigen::Index(i), 1), minus_Q * qy * 2.0, 1e-12 * std::fabs(qy * 2e-6)) << i;
      EXPECT_NEAR(F(Eigen::Index(i), 2), minus_Q * q * 2.5, 1e-12 * std::fabs(q * 2.5e-6)) << i;
    }
  }
}

TEST(WakeBinning, TheSameForcesForOneThreeAndAllThreads)
{
  std::mt19937 gen(3);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<Source> sources;
  for (int i = 0; i < 120000; ++i)
    sources.push_back({g(gen), g(gen), g(gen), -1.0, 1e5});
  const Bunch6d bunch = bunch_of(sources);
  for (const WakeCase &c : wake_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<MatrixNd> results;
    for (size_t n : {size_t(1), size_t(3), HLV::max_number_of_threads}) {
      test_support::ThreadCount threads(n);
      auto wake = c.make();
      wake->set_nbins(1000);
      MatrixNd F;
      wake->compute_force(F, bunch, 0.0, 1.0, ParticleSelector());
      results.push_back(F);
    }
    EXPECT_TRUE(results[0] == results[1]);
    EXPECT_TRUE(results[0] == results[2]);
  }
}

} // namespace
