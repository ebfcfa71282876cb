// BeamLoadingSW: the cell layout, the tables, and the cells' amplitude against the
// charging equation of a cavity, dE/dt = (E0 - E) / tau - (omega R/Q T / 2) I, tau = 2 Q /
// omega, whose steady drop R T I (R = Q R/Q per metre, R = V^2/P) is the beam-induced
// voltage of a cavity in that convention.
#include "core/ConstructionFailure.hh"
#include "core/Settings.hh"
#include "element/element_fixtures.hh"
#include "rf/SW_Structure.hh"
#include "wakefields/BeamLoadingSW.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double F_RF = 12e9;   // short cells: quick tables
const double L_CELL = 299792458.0 / (2.0 * F_RF);   // m, half a wavelength
constexpr double AMPLITUDE = 2e7;                   // V/m on the axis: a sin(pi z / L)
// Nodes of the tables: entrance beta, entrance time offset over one RF period, load.
constexpr size_t NODES = 21 * 41 * 21;

class ThreadCount {
public:
  explicit ThreadCount(size_t n) : saved(HLV::number_of_threads) { HLV::number_of_threads = n; }
  ~ThreadCount() { HLV::number_of_threads = saved; }

private:
  size_t saved;
};

std::shared_ptr<SW_Structure> cavity(double Ncells)
{
  auto c = std::make_shared<SW_Structure>(AMPLITUDE, F_RF, L_CELL, Ncells);
  c->set_t0(0.0);
  c->set_phi(M_PI / 2);   // on crest for electrons entering at the cell's start
  return c;
}

// The effect as the cavity holds it, bound to it.
std::shared_ptr<BeamLoadingSW> attached(const std::shared_ptr<SW_Structure> &c, double Ncells, double fraction)
{
  c->add_collective_effect(std::make_shared<BeamLoadingSW>(*c, 1e4, 5000.0, Ncells, 0.511, -1.0, fraction));
  return std::dynamic_pointer_cast<BeamLoadingSW>(c->get_collective_effects().back());
}

// n electrons of N charges each, ultra-relativistic, spread over [Z0, Z1] mm.
Bunch6dT electrons(size_t n, double Z0, double Z1, double N)
{
  Bunch6dT b;
  for (size_t i = 0; i < n; ++i) {
    ParticleT p(0.0, 0.0, 0.0, 0.0, Z0 + (Z1 - Z0) * static_cast<double>(i) / static_cast<double>(n - 1), 1e5);
    p.mass = 0.511, p.Q = -1.0, p.N = N;
    b.append({p});
  }
  return b;
}

TEST(BeamLoadingSW, CellsCoverTheStructureAndAWholeCountKeepsItsLastCell)
{
  ThreadCount threads(4);
  const double L = 1000.0 * L_CELL;
  struct Case {
    double z_over_L;
    size_t cell;
  };
  struct Layout {
    double Ncells;
    size_t ncells;
    std::vector<Case> cases;
  };
  for (const Layout &layout : {Layout{2.5, 3, {{0.25, 0}, {0.6, 1}, {2.4, 2}, {2.55, 3}, {-4.0, 0}}},
                               Layout{3.0, 3, {{0.5, 0}, {1.5, 1}, {2.95, 2}, {3.01, 3}}}}) {
    BeamLoadingSW sw(*cavity(layout.Ncells), 1e4, 5000.0, layout.Ncells, 0.511, -1.0, 1.0);
    EXPECT_EQ(sw.get_E_unloaded().size(), layout.ncells);
    for (const Case &c : layout.cases)
      EXPECT_EQ(sw.cell_index(c.z_over_L * L), c.cell) << layout.Ncells << " " << c.z_over_L;
    EXPECT_EQ(sw.cell_index(NaN), layout.ncells);
    EXPECT_EQ(sw.cell_index(1e300), layout.ncells);
    // Every cell, the half one too, holds a mean on-axis amplitude of 2 a / pi (to the
    // sampling of the path every 0.2 ps).
    for (size_t n = 0; n < layout.ncells; ++n)
      EXPECT_NEAR(sw.get_E_unloaded().elem(n), 2 * AMPLITUDE / M_PI / 1e6, 1e-2 * 2 * AMPLITUDE / M_PI / 1e6) << n;
  }
  BeamLoadingSW one_and_half(*cavity(1.5), 1e4, 5000.0, 1.5, 0.511, -1.0, 1.0);
  const Mesh3d TT2 = one_and_half.get_TT2();
  EXPECT_TRUE(std::all_of(TT2.data(), TT2.data() + NODES, [](double v) { return v == 0.0; }));
}

TEST(BeamLoadingSW, TablesAreTheSameForAnyThreadCountAndNeverNegative)
{
  const auto c = cavity(2.5);
  Mesh3d one, many;
  {
    ThreadCount threads(1);
    one = BeamLoadingSW(*c, 1e4, 5000.0, 2.5, 0.511, -1.0, 1.0).get_TT1();
  }
  {
    ThreadCount threads(4);
    many = BeamLoadingSW(*c, 1e4, 5000.0, 2.5, 0.511, -1.0, 1.0).get_TT1();
  }
  ASSERT_EQ(one.size1() * one.size2() * one.size3(), NODES);
  EXPECT_EQ(0, std::memcmp(one.data(), many.data(), NODES * sizeof(double)));
  EXPECT_TRUE(std::all_of(one.data(), one.data() + NODES, [](double v) { return v >= 0.0; }));
  EXPECT_GT(one.elem(20, 20, 0), 0.5);   // on crest at the speed of light
  EXPECT_TRUE(c->t0_is_set());
}

TEST(BeamLoadingSW, RefusesBadArgumentsAndAnOwnerThatIsNoRFField)
{
  ThreadCount threads(4);
  const auto c = cavity(1.0);
  const std::string message = "BeamLoadingSW requires positive frequency, Q, R/Q, cell count, mass, and injection "
                              "fraction, and nonzero charge.";
  struct Case {
    double Q, RQ, Ncells, mass, charge, fraction;
  };
  for (const Case a : {Case{0, 5e3, 1, 0.511, -1, 1}, Case{1e4, -1, 1, 0.511, -1, 1}, Case{1e4, 5e3, 0, 0.511, -1, 1},
                       Case{1e4, 5e3, 1, 0, -1, 1}, Case{1e4, 5e3, 1, 0.511, 0, 1}, Case{1e4, 5e3, 1, 0.511, -1, 0},
                       Case{NaN, 5e3, 1, 0.511, -1, 1}, Case{1e4, 5e3, NaN, 0.511, -1, 1},
                       Case{1e4, 5e3, 1, 0.511, NaN, 1}, Case{1e4, 5e3, HUGE_VAL, 0.511, -1, 1}}) {
    try {
      BeamLoadingSW(*c, a.Q, a.RQ, a.Ncells, a.mass, a.charge, a.fraction);
      ADD_FAILURE() << a.Q << " " << a.Ncells << " " << a.charge;
    } catch (const HLV::ConstructionFailure &e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  BeamLoadingSW alone(*c, 1e4, 5e3, 1.0, 0.511, -1.0, 1.0);
  MatrixNd F;
  const Bunch6dT b = electrons(3, 1.0, 2.0, 1.0);
  EXPECT_THROW(alone.compute_force(F, b, 1.0), std::logic_error);
  auto straight = std::make_shared<element_test::StraightElement>();
  straight->add_collective_effect(std::make_shared<BeamLoadingSW>(alone));
  try {
    straight->get_collective_effects()[0]->compute_force(F, b, 1.0);
    ADD_FAILURE();
  } catch (const std::logic_error &e) {
    EXPECT_NE(std::string(e.what()).find("not an RF field"), std::string::npos);
  }
  // Along S: no force, of the right shape, whatever F held.
  Bunch6d along_s(4);
  F = MatrixNd::Constant(2, 2, 7.0);
  alone.compute_force(F, along_s, 0.0, 1.0);
  EXPECT_EQ(F.rows(), 4);
  EXPECT_EQ(F.cols(), 3);
  EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0);
}

TEST(BeamLoadingSW, WithoutBeamACellRelaxesToItsUnloadedAmplitudeWithTheFieldTimeConstant)
{
  ThreadCount threads(4);
  const auto c = cavity(3.0);
  const double fraction = 0.5, e = std::exp(-fraction);
  const auto sw = attached(c, 3.0, fraction);
  const double tau = sw->get_tfill(), dt = tau / 500.0, E0 = sw->get_E_unloaded().elem(1);
  EXPECT_NEAR(tau, 2 * 1e4 / (2 * M_PI * F_RF / 2.99792458e11), 1e-9 * tau);   // 2 Q / omega
  const Bunch6dT beyond = electrons(2, 4000.0, 4100.0, 1e8);   // past the last cell
  MatrixNd F;
  for (int n = 1; n <= 1500; ++n) {
    sw->compute_force(F, beyond, dt);
    if (n % 500 == 0) {
      EXPECT_NEAR(sw->get_E_cell().elem(1), E0 * (1 - e * std::exp(-n * dt / tau)), 3e-3 * E0) << n;
    }
  }
  EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0);
}

TEST(BeamLoadingSW, ACurrentLowersACellToTheBeamInducedVoltageOfItsShuntImpedance)
{
  ThreadCount threads(4);
  const auto c = cavity(3.0);
  const auto sw = attached(c, 3.0, 40.0);   // injected into a full cavity
  const double L = 1000.0 * L_CELL, tau = sw->get_tfill(), dt = tau / 1000.0;
  const double E0 = sw->get_E_unloaded().elem(2);
  // 11 electrons of N charges over [2.02, 2.12] L in cell 2: a current of 0.2 A.
  const double I = 0.2, N = I * L * 20819433.270935602 / 11.0;
  const Bunch6dT b = electrons(11, 2.02 * L, 2.12 * L, N);
  // The transit-time factor they stand at: beta = 1, entry 2.07 L before the field's
  // time origin (half a period is L; the phase nodes span one period).
  const double phase = std::remainder(-2.07 * L, 2.0 * L);
  const double TT = TMesh3d_CINT<double>(sw->get_TT2())(20.0, (phase / (2.0 * L) + 0.5) * 40.0, 0.0);
  ASSERT_GT(TT, 0.3);
  const double drop = 1e4 * 5000.0 * TT * I / 1e6;   // MV/m: R T I, R = Q R/Q
  MatrixNd F;
  for (int n = 1; n <= 4000; ++n) {
    sw->compute_force(F, b, dt);
    if (n == 1000 || n == 4000) {
      EXPECT_NEAR(E0 - sw->get_E_cell().elem(2), drop * (1 - std::exp(-n * dt / tau)), 3e-3 * drop) << n;
    }
  }
  EXPECT_NEAR(sw->get_E_cell().elem(1), E0, 1e-9 * E0);   // no current there
  EXPECT_TRUE(F.allFinite());
}

// One cell [0, L] of a standing wave on the axis, Ez = a sin(pi z / L) cos(omega (t - t0) +
// phi), nothing elsewhere: a particle at c entering at t0 + D gains a L sin(omega D + phi) /
// 2 per unit charge, out of the a 2 L / pi of |Ez| along its path, so that its transit-time
// factor on crest is pi / 4.
class OneCell : public RF_Field {
public:
  OneCell(double f, double phi_) : RF_Field(f, 299792458.0 / (2.0 * f))
  {
    set_phi(phi_);
    set_t0(0.0);
  }
  OneCell(const OneCell &other) = default;
  HLV_CONCRETE_ELEMENT(OneCell)

  ComplexField get_field_complex(double, double, double z, double t) const override
  {
    const double L = 1000.0 * get_length();
    const std::complex<double> Ez =
      z >= 0.0 && z <= L ? AMPLITUDE * std::sin(M_PI * z / L) * structure_phase_factor(t) : 0.0;
    return {ComplexVector(0.0, 0.0, Ez), ComplexVector(0.0, 0.0, 0.0)};
  }
  Field get_field(double x, double y, double z, double t) const override
  {
    const ComplexField F = get_field_complex(x, y, z, t);
    return {StaticVector<3>(0.0, 0.0, F.first[2].real()), StaticVector<3>(0.0, 0.0, 0.0)};
  }
};

// The particles inside [0, L]: what a volume hands the effects of the element there.
class InsideCell : public ParticleSelector {
public:
  explicit InsideCell(double L) : L(L) {}
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override { return p.Z >= 0.0 && p.Z < L; }

private:
  double L;
};

struct Crossing {
  double drop;        // MV/m, E_unloaded - E_cell once the bunch has left
  double hand_drop;   // the same by hand: the cell's equation stepped with T = pi / 4
};

// Two electrons of N charges at one position cross the cell at c, entering it D [mm/c]
// after the field's t0, in steps of L / 50 as a volume's kicks would take them.
Crossing cross_the_cell(double f, double phi, double D)
{
  const auto cell = std::make_shared<OneCell>(f, phi);
  cell->add_collective_effect(std::make_shared<BeamLoadingSW>(*cell, 1e4, 5000.0, 1.0, 0.511, -1.0, 40.0));
  const auto sw = std::dynamic_pointer_cast<BeamLoadingSW>(cell->get_collective_effects().back());
  const double L = 1000.0 * cell->get_length(), dt = L / 50.0, N = 1e10;
  Bunch6dT b = electrons(2, 0.0, 0.0, N);
  const double beta = b.get_particle(0).Pz / b.get_particle(0).get_total_energy();
  const double E0 = sw->get_E_unloaded().elem(0), x = dt / sw->get_tfill();
  const double I = 2.0 * N * beta / L / 20819433.270935602, omega = 2.0 * M_PI * f / 2.99792458e11;
  const InsideCell inside(L);
  double hand = E0;
  MatrixNd F;
  for (double t = D - 5.5 * dt; t < D + 60.0 * dt; t += dt) {
    b.t = t;
    for (ParticleT &p : b.get_particles()) p.Z = beta * (t - D);
    const bool in = inside(b.get_particle(0));
    sw->compute_force(F, b, dt, inside);
    hand = (1.0 - x) * hand - (in ? omega * 5000.0 * (M_PI / 4.0) * I * dt * 0.5 / 1e6 : 0.0) + x * E0;
  }
  return {E0 - sw->get_E_cell().elem(0), E0 - hand};
}

TEST(BeamLoadingSW, ABunchOnCrestLoadsTheCellAsTheModelSaysWhereverTheCrestFallsInTheRFPeriod)
{
  ThreadCount threads(4);
  constexpr double F_LOW = 3e9;   // a quarter period, 25 mm/c, beyond the offsets of old tables
  const double quarter = 2.99792458e11 / F_LOW / 4.0;
  // The crest at the field's t0 (phi = pi / 2, entry at D = 0), a quarter period later
  // (phi = 0, as a volume autophases the cell), and three quarters later.
  const Crossing centre = cross_the_cell(F_LOW, M_PI / 2.0, 0.0);
  ASSERT_GT(centre.drop, 1e-3 * AMPLITUDE / 1e6) << centre.hand_drop;
  EXPECT_NEAR(centre.drop, centre.hand_drop, 5e-3 * centre.hand_drop);
  for (const auto &[phi, D] : {std::pair{0.0, quarter}, std::pair{M_PI, -quarter}}) {
    const Crossing shifted = cross_the_cell(F_LOW, phi, D);
    EXPECT_NEAR(shifted.drop, centre.drop, 1e-2 * centre.drop) << phi << " " << shifted.hand_drop;
    EXPECT_NEAR(shifted.drop, shifted.hand_drop, 5e-3 * shifted.hand_drop) << phi;
  }
}

// A particle whose weight is not a number among others in the cell: its row is NaN (it
// is lost), and the cell and the others' rows are those of a run where it is lost already.
TEST(BeamLoadingSW, AParticleThatIsNotFiniteGetsANaNRowAndLeavesTheCellAlone)
{
  ThreadCount threads(4);
  std::vector<std::shared_ptr<BeamLoadingSW>> effects;
  std::vector<MatrixNd> forces(2);
  for (const bool not_finite : {true, false}) {
    const auto cell = std::make_shared<OneCell>(F_RF, M_PI / 2.0);
    cell->add_collective_effect(std::make_shared<BeamLoadingSW>(*cell, 1e4, 5000.0, 1.0, 0.511, -1.0, 40.0));
    effects.push_back(std::dynamic_pointer_cast<BeamLoadingSW>(cell->get_collective_effects().back()));
    const double L = 1000.0 * cell->get_length();
    Bunch6dT b = electrons(3, 0.2 * L, 0.3 * L, 1e10);
    if (not_finite)
      b.get_particle(1).N = NaN;
    else
      b.get_particle(1).lost_at(0.0);
    for (int n = 0; n < 10; ++n) {
      b.t = n * L / 50.0;
      effects.back()->compute_force(forces[not_finite ? 0 : 1], b, L / 50.0);
      for (ParticleT &p : b.get_particles()) p.Z += L / 50.0;
    }
  }
  EXPECT_TRUE(forces[0].row(1).array().isNaN().all());
  EXPECT_TRUE(forces[1].row(1).isZero());
  for (const Eigen::Index i : {0, 2})
    EXPECT_EQ(forces[0].row(i), forces[1].row(i)) << i;
  EXPECT_NE(forces[0](0, 2), 0.0);
  EXPECT_TRUE(std::isfinite(effects[0]->get_E_cell().elem(0)));
  EXPECT_EQ(effects[0]->get_E_cell().elem(0), effects[1]->get_E_cell().elem(0));
  EXPECT_LT(effects[0]->get_E_cell().elem(0), effects[0]->get_E_unloaded().elem(0));
}

// The forces and the cell's amplitude over a run of kicks are the same bits on one and on
// four threads, for a bunch of electrons of unequal weights and for a train.
TEST(BeamLoadingSW, TheForcesAndTheCellAreTheSameBitsOnOneAndOnFourThreads)
{
  struct Run {
    std::vector<MatrixNd> forces;
    double E_cell = 0.0, E_unloaded = 0.0;
  };
  const auto run = [](size_t threads) {
    ThreadCount count(threads);
    const auto cell = std::make_shared<OneCell>(F_RF, M_PI / 2.0);
    cell->add_collective_effect(std::make_shared<BeamLoadingSW>(*cell, 1e4, 5000.0, 1.0, 0.511, -1.0, 0.5));
    auto effect = std::dynamic_pointer_cast<BeamLoadingSW>(cell->get_collective_effects().back());
    const double L = 1000.0 * cell->get_length();
    Bunch6dT b = electrons(20000, 0.1 * L, 0.4 * L, 1e7);
    BeamT train;
    for (int k = 0; k < 3; ++k) train.append(electrons(5, -0.3 * L * k, -0.3 * L * k + 0.01 * L, 1e9));
    for (size_t i = 0; i < b.size(); ++i) b.get_particle(i).N *= 1.0 + 0.5 * std::sin(0.37 * double(i));
    Run r;
    for (int n = 0; n < 10; ++n) {
      b.t = n * L / 50.0;
      r.forces.emplace_back();
      effect->compute_force(r.forces.back(), b, L / 50.0);
      for (ParticleT &p : b.get_particles()) p.Z += L / 50.0;
    }
    for (int n = 0; n < 10; ++n) {
      for (Bunch6dT &bunch : train) bunch.t = n * L / 50.0;
      std::valarray<MatrixNd> F;
      effect->compute_force(F, train, L / 50.0);
      for (const MatrixNd &f : F) r.forces.push_back(f);
      for (Bunch6dT &bunch : train)
        for (ParticleT &p : bunch.get_particles()) p.Z += L / 50.0;
    }
    r.E_cell = effect->get_E_cell().elem(0), r.E_unloaded = effect->get_E_unloaded().elem(0);
    return r;
  };
  const Run one = run(1), four = run(4);
  ASSERT_EQ(one.forces.size(), four.forces.size());
  for (size_t k = 0; k < one.forces.size(); ++k) EXPECT_TRUE(one.forces[k] == four.forces[k]) << k;
  EXPECT_NE(one.forces[9](100, 2), 0.0);
  EXPECT_EQ(one.E_cell, four.E_cell);
  EXPECT_LT(one.E_cell, 0.999 * one.E_unloaded);
}

} // namespace
