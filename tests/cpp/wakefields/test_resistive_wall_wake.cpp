// The resistive-wall wake of a round pipe, against the textbook forms in SI units.
#include "wake_fixtures.hh"

#include "core/ConstructionFailure.hh"
#include "element/TransportTable.hh"
#include "magnets/Drift.hh"
#include "support/test_support.hh"
#include "wakefields/ResistiveWallWake.hh"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace {

using namespace wake_test;

// Far behind the source (|s| >> s0): W_long = -(c / (4 pi b)) sqrt(Z0 / (pi sigma)) |s|^-3/2
// [V/C/m] and W_transv = -(c / (pi b^3)) sqrt(Z0 / (pi sigma)) |s|^-1/2 [V/C/m^2].
double textbook_long(double b, double sigma, double s)
{
  return -c / (4 * M_PI * b) * std::sqrt(Z0 / (M_PI * sigma)) * std::pow(-s, -1.5) * 1e-12;
}
double textbook_transv(double b, double sigma, double s)
{
  return -c / (M_PI * b * b * b) * std::sqrt(Z0 / (M_PI * sigma)) / std::sqrt(-s) * 1e-15;
}
double characteristic_length(double b, double sigma) { return std::cbrt(2 * b * b / (Z0 * sigma)); }

struct Pipe {
  double b, sigma;
};
const std::vector<Pipe> pipes{{0.01, 5.8e7}, {0.003, 1e6}, {0.02, 3.5e7}};

TEST(ResistiveWallWake, FarBehindTheSourceTheWakesAreTheTextbookForms)
{
  for (const Pipe &p : pipes) {
    const ResistiveWallWake w(p.b, p.sigma);
    const double s0 = characteristic_length(p.b, p.sigma);
    for (double s : {-10.001 * s0, -50 * s0, -1.0}) {
      EXPECT_NEAR(w.w_long(s) / textbook_long(p.b, p.sigma, s), 1.0, 1e-8) << s;
      EXPECT_NEAR(w.w_transv(s) / textbook_transv(p.b, p.sigma, s), 1.0, 1e-8) << s;
    }
    // The short-range forms join them: close at 10 s0, closer than at 5 s0.
    const double gap10 = std::fabs(w.w_long(-10 * s0) / textbook_long(p.b, p.sigma, -10 * s0) - 1);
    const double gap5 = std::fabs(w.w_long(-5 * s0) / textbook_long(p.b, p.sigma, -5 * s0) - 1);
    EXPECT_LT(gap10, 5e-3);
    EXPECT_LT(gap10, gap5);
    const double tgap10 = std::fabs(w.w_transv(-10 * s0) / textbook_transv(p.b, p.sigma, -10 * s0) - 1);
    const double tgap5 = std::fabs(w.w_transv(-5 * s0) / textbook_transv(p.b, p.sigma, -5 * s0) - 1);
    EXPECT_LT(tgap10, 5e-3);
    EXPECT_LT(tgap10, tgap5);
  }
}

TEST(ResistiveWallWake, AtTheSourceTheLongitudinalWakeIsZ0cOverPiB2)
{
  for (const Pipe &p : pipes) {
    const ResistiveWallWake w(p.b, p.sigma);
    const double s0 = characteristic_length(p.b, p.sigma), limit = Z0 * c / (M_PI * p.b * p.b) * 1e-12;
    EXPECT_NEAR(w.w_long(-1e-9 * s0), limit, 1e-6 * limit);
    EXPECT_NEAR(w.w_long(0.0), limit / 2, 1e-6 * limit);
    EXPECT_EQ(w.w_long(1e-6), 0.0);
    EXPECT_EQ(w.w_transv(0.0), 0.0);
    EXPECT_LT(std::fabs(w.w_transv(-1e-9 * s0)), 1e-6 * std::fabs(w.w_transv(-s0)));
  }
}

// A charge loses energy to the wall whether or not another charge is near it: alone it feels
// half the wake it leaves right behind it, W(0+) = 1 / (pi eps0 b^2) [V/C/m] whatever the
// conductivity, as each of two charges at one point feels half of the pair's.  Along S and
// in time, alone in its bunch, the one selected particle of a larger bunch, a pair at one
// point of the same charge, and a bunch alone at the head of a train.
TEST(ResistiveWallWake, ALoneChargeFeelsHalfTheWakeItLeaves)
{
  const double eps0 = 8.8541878128e-12, e = 1.602176634e-19;   // F/m, C
  const std::vector<Pipe> walls{{0.01, 5.8e7}, {0.003, 1e6}, {0.02, 3.5e7}, {0.0005, 1e5}, {0.05, 9.929e6}};
  for (const Pipe &p : walls) {
    ResistiveWallWake wake(p.b, p.sigma);
    for (double N : {1e9, 3e10}) {
      SCOPED_TRACE(testing::Message() << "b " << p.b << " sigma " << p.sigma << " N " << N);
      // MeV/m on an electron of N charges: -Q (Q N e) W(0+) / 2, Q = -1.
      const double self = -(-1.0) * (-N * e) / (2 * M_PI * eps0 * p.b * p.b) / 1e6;
      const Source lone{0.3, 0.5, -0.2, -1.0, N}, half{0.3, 0.5, -0.2, -1.0, N / 2};
      Bunch6d three = bunch_of({{-1.0, 0.0, 0.0, -1.0, N}, lone, {2.0, 0.1, 0.0, -1.0, N}});
      three.get_particle(0).lost_at(0.0), three.get_particle(2).lost_at(0.0);
      Bunch6dT threeT = bunchT_of({{-1.0, 0.0, 0.0, -1.0, N}, lone, {2.0, 0.1, 0.0, -1.0, N}});
      threeT.get_particle(0).lost_at(0.0), threeT.get_particle(2).lost_at(0.0);
      struct Case {
        const char *name;
        MatrixNd F;
        std::vector<Eigen::Index> felt;   // the rows that feel the self term; the others are 0
      };
      std::vector<Case> cases(6);
      cases[0] = {"alone along S", {}, {0}};
      wake.compute_force(cases[0].F, bunch_of({lone}), 0.0, 1.0, ParticleSelector());
      cases[1] = {"alone in time", {}, {0}};
      wake.compute_force(cases[1].F, bunchT_of({lone}), 1.0, ParticleSelector());
      cases[2] = {"the one selected of three along S", {}, {1}};
      wake.compute_force(cases[2].F, three, 0.0, 1.0, ParticleSelector());
      cases[3] = {"the one selected of three in time", {}, {1}};
      wake.compute_force(cases[3].F, threeT, 1.0, ParticleSelector());
      cases[4] = {"a pair at one point", {}, {0, 1}};
      wake.compute_force(cases[4].F, bunch_of({half, half}), 0.0, 1.0, ParticleSelector());
      std::valarray<MatrixNd> FB;
      wake.compute_force(FB, beam_of({bunch_of({lone}), bunch_of({{300.0, 0.0, 0.0, -1.0, N}})}), 0.0, 1.0,
                         ParticleSelector());
      cases[5] = {"alone at the head of a train", FB[0], {0}};
      for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (Eigen::Index i = 0; i < c.F.rows(); ++i) {
          const bool felt = std::find(c.felt.begin(), c.felt.end(), i) != c.felt.end();
          EXPECT_NEAR(c.F(i, 2), felt ? self : 0.0, 1e-7 * std::fabs(self)) << i;
          EXPECT_EQ(c.F(i, 0), 0.0) << i;
          EXPECT_EQ(c.F(i, 1), 0.0) << i;
        }
        // The same bits as the pair's, which the convolution gives.
        EXPECT_EQ(c.F(c.felt[0], 2), cases[4].F(0, 2));
      }
      // Behind it in the train, a lone charge feels its own half and the whole of the
      // wake the head leaves 300 mm/c ahead.
      EXPECT_NEAR(FB[1](0, 2), self + (-N / HLV::pC) * textbook_long(p.b, p.sigma, -0.3) / 1e6,
                  1e-7 * std::fabs(self));
    }
  }
}

// A wake that takes the radius from its element gives a lone charge the self term of that
// pipe, also as tracking applies it.
TEST(ResistiveWallWake, ALoneChargeFeelsThePipeOfItsElement)
{
  const double eps0 = 8.8541878128e-12, e = 1.602176634e-19, N = 1e10;
  auto drift = std::make_shared<Drift>(1.0);
  drift->set_aperture(0.004, 0.009);   // b = 6 mm
  drift->add_collective_effect(std::make_shared<ResistiveWallWake>("iron"));
  auto wake = std::dynamic_pointer_cast<ResistiveWallWake>(drift->get_collective_effects()[0]);
  MatrixNd F;
  wake->compute_force(F, bunch_of({{0.0, 0.0, 0.0, -1.0, N}}), 0.0, 1.0, ParticleSelector());
  const double b = 0.006, self = -(-1.0) * (-N * e) / (2 * M_PI * eps0 * b * b) / 1e6;
  EXPECT_NEAR(F(0, 2), self, 1e-7 * std::fabs(self));
  EXPECT_TRUE(std::isnan(wake->get_radius()));
  drift->set_cfx_nsteps(10);
  Beam beam = beam_of({bunch_of({{0.0, 0.0, 0.0, -1.0, N}})});
  drift->track_beam(beam);
  // Energy lost over the metre: 1 MeV per MeV/m.
  const Particle &p = beam[0].get_particle(0);
  EXPECT_NEAR(p.get_total_energy() - std::hypot(1000.0, electron_mass), self * 1.0, 1e-6 * std::fabs(self));
}

// Energy loss per charge of a Gaussian bunch, from the binned forces on a smooth line
// charge (particles on the bin nodes, 2 um apart, weights of the Gaussian) [V/pC/m].
double loss_factor(double b, double sigma, double sigma_z)
{
  const int n = static_cast<int>(4000 * sigma_z);
  std::vector<Source> line;
  double q_total = 0.0;
  for (int i = 0; i <= n; ++i) {
    const double t = (8.0 * i / n - 4.0) * sigma_z, N = 1e6 * std::exp(-t * t / (2 * sigma_z * sigma_z));
    line.push_back({t, 0.0, 0.0, -1.0, N});
    q_total -= N / HLV::pC;
  }
  ResistiveWallWake wake(b, sigma);
  wake.set_nbins(n);
  MatrixNd F;
  wake.compute_force(F, bunch_of(line), 0.0, 1.0, ParticleSelector());
  double loss = 0.0, weight = 0.0;
  for (int i = 0; i <= n; ++i) {
    loss += line[size_t(i)].N * F(i, 2);
    weight += line[size_t(i)].N;
  }
  return -loss / weight * 1e6 / (-1.0 * q_total);
}

// A long Gaussian bunch loses k = Gamma(3/4) c / (4 pi^2 b sigma_z^3/2) sqrt(Z0 / (2 sigma)):
// twice the radius, the bunch length or the conductivity give 1/2, 2^-3/2, 2^-1/2 of it.
TEST(ResistiveWallWake, TheLossFactorOfALongGaussianBunch)
{
  const double b = 0.01, sigma = 5.8e7, sigma_z = 1.0;   // sigma_z in mm
  const double k = loss_factor(b, sigma, sigma_z);
  const double textbook =
    std::tgamma(0.75) * c / (4 * M_PI * M_PI * b * std::pow(sigma_z / 1000, 1.5)) * std::sqrt(Z0 / (2 * sigma)) * 1e-12;
  EXPECT_NEAR(k / textbook, 1.0, 0.03);
  EXPECT_NEAR(loss_factor(2 * b, sigma, sigma_z) / k, 0.5, 0.02);
  EXPECT_NEAR(loss_factor(b, sigma, 2 * sigma_z) / k, std::pow(2.0, -1.5), 0.02 * std::pow(2.0, -1.5));
  EXPECT_NEAR(loss_factor(b, 2 * sigma, sigma_z) / k, std::sqrt(0.5), 0.02 * std::sqrt(0.5));
}

TEST(ResistiveWallWake, WallMaterials)
{
  struct Row {
    const char *name;
    double sigma;
    bool warns;
  };
  const std::vector<Row> rows{{"Aluminium", 3.5e7, false}, {"ALUMINUM", 3.5e7, false},
                              {"STAINLESS-STEEL", 1e6, false}, {"graphite", 2.5e6, false},
                              {"Carbon", 1e5, false},      {"iron", 9.929e6, false},
                              {"copper", 5.8e7, false},    {"stainless steel", 5.8e7, true},
                              {"coper", 5.8e7, true},      {"", 5.8e7, true}};
  for (const Row &r : rows) {
    std::string errors = test_support::captured_errors([&] {
      EXPECT_EQ(ResistiveWallWake(0.01, r.name).get_sigma(), r.sigma) << r.name;
      EXPECT_EQ(ResistiveWallWake(std::string(r.name)).get_sigma(), r.sigma) << r.name;
    });
    EXPECT_EQ(errors.find("taken as copper, 5.8e7 S/m") != std::string::npos, r.warns) << r.name << errors;
  }
}

TEST(ResistiveWallWake, APipeThatIsNotPositiveIsRefused)
{
  for (double bad : std::vector<double>{0.0, -0.01, NAN, INFINITY}) {
    const std::string errors = test_support::captured_errors([&] {
      EXPECT_THROW(ResistiveWallWake(bad, 5.8e7), HLV::ConstructionFailure);
      EXPECT_THROW(ResistiveWallWake(0.01, bad), HLV::ConstructionFailure);
      EXPECT_THROW(ResistiveWallWake{bad}, HLV::ConstructionFailure);
      EXPECT_THROW(ResistiveWallWake(bad, std::string("copper")), HLV::ConstructionFailure);
    });
    EXPECT_NE(errors.find("must be a positive finite number"), std::string::npos);
  }
  // Made without a pipe: it says so when asked for a wake.
  EXPECT_THROW(ResistiveWallWake().w_long(-1e-3), std::domain_error);
  EXPECT_THROW(ResistiveWallWake("iron").w_transv(-1e-3), std::domain_error);
}

// A selector that fails after n questions.
class FailingSelector : public ParticleSelector {
public:
  explicit FailingSelector(int n) : left(n) {}
  bool operator()(const Particle &p) const override
  {
    if (--left < 0)
      throw std::runtime_error("selector failed");
    return p.is_valid();
  }
  using ParticleSelector::operator();

private:
  mutable std::atomic<int> left;
};

TEST(ResistiveWallWake, TheRadiusOfTheElementIsTakenPerComputationAndGivenBack)
{
  const Bunch6d bunch = bunch_of({{0.0, 0.5, 0.0, -1.0, 1e9}, {2.0, 0.0, 0.0, -1.0, 1e9}, {4.0, 0.0, 0.0, -1.0, 1e9}});
  auto drift = std::make_shared<Drift>(1.0);
  drift->set_aperture(0.01, 0.01);
  drift->add_collective_effect(std::make_shared<ResistiveWallWake>("copper"));
  auto wake = std::dynamic_pointer_cast<ResistiveWallWake>(drift->get_collective_effects()[0]);
  MatrixNd F, expected;
  for (double b : {0.01, 0.004}) {
    drift->set_aperture(b, b);
    wake->compute_force(F, bunch, 0.0, 1.0, ParticleSelector());
    ResistiveWallWake(b, 5.8e7).compute_force(expected, bunch, 0.0, 1.0, ParticleSelector());
    EXPECT_TRUE(F == expected) << b;
    EXPECT_TRUE(std::isnan(wake->get_radius()));
  }
  ParticleSelector every;
  std::valarray<MatrixNd> FB;
  EXPECT_THROW(wake->compute_force(F, bunch, 0.0, 1.0, FailingSelector(4)), std::runtime_error);
  EXPECT_TRUE(std::isnan(wake->get_radius()));
  EXPECT_THROW(wake->compute_force(FB, beam_of({bunch, bunch}), 0.0, 1.0, FailingSelector(20)), std::runtime_error);
  EXPECT_TRUE(std::isnan(wake->get_radius()));
  // An element without aperture gives 1 mm; without an element there is no pipe.
  auto bare = std::make_shared<Drift>(1.0);
  bare->add_collective_effect(std::make_shared<ResistiveWallWake>(5.8e7));
  bare->get_collective_effects()[0]->compute_force(F, bunch, 0.0, 1.0, every);
  ResistiveWallWake(0.001, 5.8e7).compute_force(expected, bunch, 0.0, 1.0, every);
  EXPECT_TRUE(F == expected);
  EXPECT_THROW(ResistiveWallWake(5.8e7).compute_force(F, bunch, 0.0, 1.0, every), std::domain_error);
}

TEST(ResistiveWallWake, ATrainAddsTheCentroidWakesOfTheBunchesAhead)
{
  ResistiveWallWake wake(0.005, 5.8e7);
  const std::vector<Source> head{{0.0, 0.4, -0.3, -1.0, 1e9}, {1.0, 0.8, 0.1, -1.0, 2e9}};
  const std::vector<Source> tail{{300.0, 0.0, 0.2, -1.0, 1e9}, {301.0, -0.2, 0.0, -1.0, 1e9}};
  const Beam beam = beam_of({bunch_of(head), bunch_of(tail)});
  std::valarray<MatrixNd> F;
  wake.compute_force(F, beam, 0.0, 1.0, ParticleSelector());
  MatrixNd own_head, own_tail;
  wake.compute_force(own_head, beam[0], 0.0, 1.0, ParticleSelector());
  wake.compute_force(own_tail, beam[1], 0.0, 1.0, ParticleSelector());
  EXPECT_TRUE(F[0] == own_head);
  const double q = -3e9 / HLV::pC, xc = 0.6, tc = 0.5;
  for (int i = 0; i < 2; ++i) {
    const double s = (tc - tail[size_t(i)].t) / 1000.0;
    EXPECT_NEAR(F[1](i, 0), own_tail(i, 0) + xc * q * textbook_transv(0.005, 5.8e7, s) / 1e6, 1e-8 * std::fabs(F[1](i, 0)));
    EXPECT_NEAR(F[1](i, 2), own_tail(i, 2) + q * textbook_long(0.005, 5.8e7, s) / 1e6, 1e-8 * std::fabs(F[1](i, 2)));
  }
}

} // namespace
