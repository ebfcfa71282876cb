// The fitted short-range wakes of periodic structures.
#include "wake_fixtures.hh"

#include "core/ConstructionFailure.hh"
#include "core/Random.hh"
#include "magnets/Drift.hh"
#include "support/test_support.hh"
#include "wakefields/ShortRangeWakefield.hh"

#include <stdexcept>

namespace {

using namespace wake_test;

// Near s = 0 every iris structure has the same wakes: w_long -> Z0 c / (pi a^2) and
// w_transv -> 2 Z0 c |s| / (pi a^4) (per pC, per mm of offset).
TEST(ShortRangeWake, TheUniversalIrisLimits)
{
  for (double a : {0.002, 0.0035, 0.005}) {
    const ShortRangeWakefield w(a, 0.0083, 0.0105);
    const double limit = Z0 * c / (M_PI * a * a) * 1e-12;
    EXPECT_NEAR(w.w_long(-1e-18), limit, 1e-5 * limit);
    EXPECT_NEAR(w.w_long(0.0), limit / 2, 1e-9 * limit);
    EXPECT_EQ(w.w_long(1e-9), 0.0);
    EXPECT_EQ(w.w_transv(0.0), 0.0);
    const double s = -1e-14, slope = 2 * Z0 * c / (M_PI * std::pow(a, 4)) * 1e-15;
    EXPECT_NEAR(w.w_transv(s) / s, slope, 1e-4 * slope);
    EXPECT_LT(w.w_transv(-1e-3), 0.0);
  }
}

TEST(ShortRangeWake, AGeometryThatIsNotPositiveIsRefused)
{
  const std::vector<std::array<double, 3>> bad{{0.0, 1.0, 1.0}, {-0.004, 0.008, 0.01}, {0.004, NAN, 0.01},
                                               {0.004, 0.008, INFINITY}, {0.004, 0.008, 0.0}};
  for (const auto &g : bad) {
    const std::string errors = test_support::captured_errors(
      [&] { EXPECT_THROW(ShortRangeWakefield(g[0], g[1], g[2]), HLV::ConstructionFailure); });
    EXPECT_NE(errors.find("a, g and L must be positive finite numbers"), std::string::npos);
    VectorNd a(2), gap(2), L(2);   // a good first cell, the bad geometry last
    a << 0.004, g[0];
    gap << 0.008, g[1];
    L << 0.01, g[2];
    EXPECT_THROW(ShortRangeWakefield(a, gap, L, 10), HLV::ConstructionFailure);
  }
  VectorNd one(1), two(2);
  one << 0.004;
  two << 0.004, 0.004;
  EXPECT_THROW(ShortRangeWakefield(one, two, two, 10), HLV::ConstructionFailure);
  EXPECT_THROW(ShortRangeWakefield(two, two, two, 0), HLV::ConstructionFailure);
}

std::vector<Source> short_bunch()
{
  std::vector<Source> s;
  for (int i = 0; i < 21; ++i)
    s.push_back({0.05 * i, 0.5 + 0.01 * i, -0.2, -1.0, 1e8});
  return s;
}

// A tapered structure takes the first cell's geometry at its entrance and the last's at
// its exit, and the cell offset there is taken off the source dipoles.
TEST(ShortRangeWake, ATaperedStructureFollowsTheKickPosition)
{
  VectorNd a(2), g(2), L(2);
  a << 0.0045, 0.0030;
  g << 0.0080, 0.0085;
  L << 0.0105, 0.0105;
  ShortRangeWakefield tapered(a, g, L, 4);
  const Bunch6d bunch = bunch_of(short_bunch());
  MatrixNd F;
  EXPECT_THROW(tapered.compute_force(F, bunch, 0.0, 1.0, ParticleSelector()), std::logic_error);
  EXPECT_NO_THROW(tapered.compute_force(F, Bunch6d(), 0.0, 1.0, ParticleSelector()));

  // The offsets the cells will draw, drawn here first from the same seed.
  const double dx = 0.6, dy = 0.2;
  HLV::rng_set_seed(5);
  std::vector<double> offsets;
  for (int k = 0; k < 8; ++k)
    offsets.push_back(HLV::rng_uniform(0.0, 1.0) - 0.5);
  HLV::rng_set_seed(5);
  tapered.scatter_cells(dx, dy);
  auto drift = std::make_shared<Drift>(2.0);
  drift->add_collective_effect(std::make_shared<ShortRangeWakefield>(tapered));
  auto attached = drift->get_collective_effects()[0];
  struct End {
    double S_mm;
    int cell;
    double a, g, L;
  };
  for (const End &end : {End{0.0, 0, 0.0045, 0.0080, 0.0105}, End{2000.0, 3, 0.0030, 0.0085, 0.0105}}) {
    std::vector<Source> shifted = short_bunch();
    for (Source &p : shifted) {
      p.x -= offsets[end.cell] * dx;
      p.y -= offsets[4 + end.cell] * dy;
    }
    MatrixNd expected;
    ShortRangeWakefield(end.a, end.g, end.L).compute_force(expected, bunch_of(shifted), 0.0, 1.0,
                                                           ParticleSelector());
    attached->compute_force(F, bunch, end.S_mm, 1.0, ParticleSelector());
    for (int col = 0; col < 3; ++col)
      EXPECT_LT(column_error(F, expected, col), 1e-12) << end.S_mm << " " << col;
  }
  // In time the kick stands at the mean Z of the finite particles: one whose Z is not a
  // number gets a NaN row and leaves the others at the first cell.
  std::vector<Source> with_nan = short_bunch();
  with_nan.push_back({NAN, 0.0, 0.0, -1.0, 1e8});
  MatrixNd FT, expectedT;
  attached->compute_force(FT, bunchT_of(with_nan), 1.0, ParticleSelector());
  attached->compute_force(expectedT, bunchT_of(short_bunch()), 1.0, ParticleSelector());
  EXPECT_TRUE(FT.row(21).array().isNaN().all());
  EXPECT_TRUE(FT.topRows(21) == expectedT);
}

// Each bunch of a train feels its own wake only.
TEST(ShortRangeWake, EachBunchOfATrainFeelsItsOwnWake)
{
  ShortRangeWakefield wake(0.004, 0.008, 0.0105);
  std::vector<Source> later = short_bunch();
  for (Source &p : later)
    p.t += 5.0;
  const Beam beam = beam_of({bunch_of(short_bunch()), bunch_of(later)});
  std::valarray<MatrixNd> F;
  wake.compute_force(F, beam, 0.0, 1.0, ParticleSelector());
  MatrixNd own;
  wake.compute_force(own, beam[1], 0.0, 1.0, ParticleSelector());
  EXPECT_TRUE(F[1] == own);
}

} // namespace
