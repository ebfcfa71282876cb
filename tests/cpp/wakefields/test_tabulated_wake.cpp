// Wakes read from tables, and the wakes between the bunches of a train.
#include "wake_fixtures.hh"

#include "core/ConstructionFailure.hh"
#include "support/test_support.hh"
#include "wakefields/Wakefield_1d.hh"

namespace {

using namespace wake_test;

// Node k of a table built here holds the wake a distance k * hz behind the source, that is at s =
// -k * hz, so five values with hz = 0.001 reach 4 mm back.
Mesh1d table(std::vector<double> v)
{
  Mesh1d m(v.size());
  std::copy(v.begin(), v.end(), m.data());
  return m;
}

// No value repeats, and the table falls before it rises, so a lookup that lands one node off gives
// a different number.
const std::vector<double> W{4.0, 2.0, 1.0, 3.0, 6.0};

TEST(TabulatedWake, LookupBetweenTheNodes)
{
  const double hz = 0.001;
  Wakefield_1d<Mesh1d_LINT> linear(table(W), table(W), hz);
  Wakefield_1d<Mesh1d_CINT> cubic(table(W), table(W), hz);
  // Through the base class both interpolations meet the same end conditions: zero ahead of the
  // source, half of node 0 at s = 0, the exact value at the last node, and zero past it.
  for (const BinnedWake *w : {static_cast<const BinnedWake *>(&linear), static_cast<const BinnedWake *>(&cubic)}) {
    EXPECT_EQ(w->w_long(0.001), 0.0);
    EXPECT_EQ(w->w_transv(1e-9), 0.0);
    // A charge feels half of what it leaves right behind it; behind it node 0 is whole.
    EXPECT_DOUBLE_EQ(w->w_long(0.0), W[0] / 2);
    EXPECT_DOUBLE_EQ(w->w_transv(0.0), W[0] / 2);
    EXPECT_NEAR(w->w_long(-1e-9 * hz), W[0], 1e-8);
    EXPECT_DOUBLE_EQ(w->w_long(-4 * hz), W[4]);
    EXPECT_EQ(w->w_long(-4.01 * hz), 0.0);
  }
  // Only the inner nodes have both neighbours. The linear mesh passes through its nodes, while the
  // cubic one smooths them with weights 1, 4, 1: at k = 1 it gives (4 + 8 + 1) / 6 = 13/6, not 2.
  for (int k = 1; k < 4; ++k) {
    EXPECT_DOUBLE_EQ(linear.w_long(-k * hz), W[k]);
    EXPECT_DOUBLE_EQ(linear.w_transv(-(k + 0.5) * hz), (W[k] + W[k + 1]) / 2);
    EXPECT_NEAR(cubic.w_long(-k * hz), (W[k - 1] + 4 * W[k] + W[k + 1]) / 6, 1e-12);
  }
  // With a single table the wake is purely transverse, so the longitudinal lookup must give zero
  // even at a distance the table covers.
  Wakefield_1d<Mesh1d_LINT> transverse_only(table(W), hz, 10);
  EXPECT_EQ(transverse_only.w_long(-hz), 0.0);
  EXPECT_DOUBLE_EQ(transverse_only.w_transv(-hz), W[1]);
}

TEST(TabulatedWake, ATableThatIsNotFiniteIsRefused)
{
  for (double bad : std::vector<double>{NAN, INFINITY}) {
    std::vector<double> v = W;
    // The bad value sits at an inner node, so a check of the end nodes alone would not find it.
    v[2] = bad;
    std::string errors = test_support::captured_errors([&] {
      EXPECT_THROW(Wakefield_1d<Mesh1d_LINT>(table(W), table(v), 0.001), HLV::ConstructionFailure);
      EXPECT_THROW(Wakefield_1d<Mesh1d_CINT>(table(v), 0.001), HLV::ConstructionFailure);
    });
    EXPECT_NE(errors.find("the wake tables must hold finite numbers"), std::string::npos);
  }
}

// Two bunches 10 mm/c apart: the trailing one feels its own wake and the leading one's
// centroid wake; adding the trailing bunch changes nothing for the leading one.
TEST(TabulatedWake, ATrainKeepsEachBunchsOwnWakeAndAddsTheCentroidWakes)
{
  Wakefield_1d<Mesh1d_LINT> wake(table({-1.0, -2.0, -3.0, -2.5, -2.0, -1.5, -1.0}),
                                 table({8.0, 6.0, 4.0, 3.0, 2.0, 1.0, 0.5}), 0.002, 16);
  const std::vector<Source> head{{0.0, 0.4, -0.3, -1.0, 1e9}, {1.0, 0.8, 0.1, -1.0, 2e9}};
  const std::vector<Source> tail{{10.0, 0.0, 0.2, -1.0, 1e9}, {11.0, -0.2, 0.0, -1.0, 1e9}};
  Beam beam = beam_of({bunch_of(head), bunch_of(tail)});
  std::valarray<MatrixNd> F;
  wake.compute_force(F, beam, 0.0, 1.0, ParticleSelector());
  MatrixNd own_head, own_tail;
  wake.compute_force(own_head, beam[0], 0.0, 1.0, ParticleSelector());
  wake.compute_force(own_tail, beam[1], 0.0, 1.0, ParticleSelector());
  // Exact equality holds only if the trailing bunch adds nothing at all, not even rounding.
  EXPECT_TRUE(F[0] == own_head);
  // The leading bunch as one point charge at its centroid.
  const double q = -3e9 / HLV::pC, xc = 0.6, yc = -0.1, tc = 0.5;
  for (int i = 0; i < 2; ++i) {
    // Times are in mm/c and the wakes take metres, negative behind the source. For the first tail
    // particle s = (0.5 - 10) / 1000 = -0.0095, which is 4.75 nodes back, so w_long is -2 + 0.75 *
    // 0.5 = -1.625.
    const double s = (tc - tail[i].t) / 1000.0, Q = tail[i].Q;
    EXPECT_NEAR(F[1](i, 0), own_tail(i, 0) - Q * xc * q * wake.w_transv(s) / 1e6, 1e-12);
    EXPECT_NEAR(F[1](i, 1), own_tail(i, 1) - Q * yc * q * wake.w_transv(s) / 1e6, 1e-12);
    EXPECT_NEAR(F[1](i, 2), own_tail(i, 2) - Q * q * wake.w_long(s) / 1e6, 1e-12);
    // Guards the comparison above: were s beyond the table's 12 mm, the centroid terms would
    // vanish and prove nothing.
    EXPECT_NE(wake.w_long(s), 0.0);
  }
  // Bunches in time see only their own wakes.
  BeamT beamT = beam_of({bunchT_of(head), bunchT_of(tail)});
  std::valarray<MatrixNd> FT;
  wake.compute_force(FT, beamT, 1.0, ParticleSelector());
  MatrixNd own_tailT;
  wake.compute_force(own_tailT, beamT[1], 1.0, ParticleSelector());
  EXPECT_TRUE(FT[1] == own_tailT);
}

TEST(TabulatedWake, ACloneAfterAComputationGivesTheSameForces)
{
  Wakefield_1d<Mesh1d_CINT> wake(table(W), table(W), 0.001, 8);
  const Bunch6d bunch = bunch_of({{0.0, 0.1, 0.2, -1.0, 1e9}, {1.5, 0.3, 0.1, -1.0, 1e9}, {2.0, 0.0, 0.0, -1.0, 1e9}});
  MatrixNd F, G;
  wake.compute_force(F, bunch, 0.0, 1.0, ParticleSelector());
  // The clone is taken after a computation, so whatever that leaves in the wake must not alter the
  // copy's result, down to the last bit.
  auto copy = wake.clone();
  copy->compute_force(G, bunch, 0.0, 1.0, ParticleSelector());
  EXPECT_TRUE(F == G);
}

} // namespace
