/*
 * Checks how a line's correctors are read, set and used for steering: the strength matrix, the
 * response matrix and the orbit correction built on it. The steering tests share a cell of one
 * corrector, 1 m of drift and one monitor, with a beam whose rigidity makes 1 T mm of strength
 * move the reading by 1 mm, so expected values can be worked out by hand. Strengths stay in the
 * lattice between calls, which is why some tests reset them between corrections. The refusal tests
 * compare the state before and after, since a rejected call must change nothing.
 */
#include "lattice/Lattice.hh"
#include "lattice/Lattice_claim.hh"
#include "magnets/Bpm.hh"
#include "magnets/Corrector.hh"
#include "magnets/Drift.hh"
#include "lattice_test_support.hh"

#include <cmath>
#include <functional>
#include <limits>

using namespace lattice_test;

namespace {

// [C1, D, L[C2]]
std::shared_ptr<Lattice> two_correctors()
{
  // The nested corrector comes second in the line, so its pair (0.3, -0.4) is row 1 of the
  // strength matrix and (0.1, 0.2) is row 0.
  auto inner = std::make_shared<Lattice>();
  inner->append_ref(std::make_shared<Corrector>(0.0, 0.3, -0.4));
  auto line = std::make_shared<Lattice>();
  line->append_ref(std::make_shared<Corrector>(0.0, 0.1, 0.2));
  line->append_ref(straight(1.0));
  line->append_ref(inner);
  return line;
}

// The first row fixes the column count, so the others must have its length: a longer one would
// write outside the matrix, a shorter one would leave entries unset. An empty list gives a 0 x 0
// matrix.
MatrixNd rows(std::initializer_list<std::initializer_list<double>> r)
{
  MatrixNd M(r.size(), r.size() ? r.begin()->size() : 0);
  Eigen::Index i = 0;
  for (const auto &row : r) {
    Eigen::Index k = 0;
    for (double v : row)
      M(i, k++) = v;
    ++i;
  }
  return M;
}

} // namespace

TEST(LatticeSteering, CorrectorStrengthsReadSetVaryAndReset)
{
  auto line = two_correctors();
  EXPECT_TRUE(line->get_correctors_strengths().isApprox(rows({{0.1, 0.2}, {0.3, -0.4}}), 1e-15));
  const MatrixNd M = rows({{1.5, -2.5}, {0.25, 4.0}});
  line->set_correctors_strengths(M);
  EXPECT_TRUE(line->get_correctors_strengths().isApprox(M, 1e-15));
  // Varying adds to the strengths in force: M set once and added twice makes 3 M, so the 1.5 of
  // the first corrector ends as 4.5.
  line->vary_correctors_strengths(M);
  line->vary_correctors_strengths(M);
  EXPECT_TRUE(line->get_correctors_strengths().isApprox(3 * M, 1e-15));
  line->reset_correctors();
  EXPECT_EQ(line->get_correctors_strengths(), MatrixNd::Zero(2, 2));
  // The stored coefficient is -0.0 + 0i.
  EXPECT_TRUE(std::signbit(line->get_correctors()[0]->get_strengths()[0].real()));
}

TEST(LatticeSteering, StrengthMatricesOfAnotherShapeAreRefused)
{
  auto line = two_correctors();
  const MatrixNd before = line->get_correctors_strengths();
  // Too few rows, too many, a column too many and no rows at all. The matrices are sized but not
  // filled, as the shape alone decides the refusal.
  for (const MatrixNd &M : {MatrixNd(1, 2), MatrixNd(3, 2), MatrixNd(2, 3), MatrixNd(0, 2)}) {
    const std::string refusal = "expected a 2-column matrix with as many rows as correctors in the lattice (2), got a " +
                                std::to_string(M.rows()) + " x " + std::to_string(M.cols()) + " matrix";
    EXPECT_EQ(test_support::shape_error_of([&] { line->set_correctors_strengths(M); }), refusal);
    EXPECT_EQ(test_support::shape_error_of([&] { line->vary_correctors_strengths(M); }), refusal);
  }
  EXPECT_EQ(before, line->get_correctors_strengths());
  Lattice none;
  // The 0 x 2 matrix refused above for two correctors is the right shape for a lattice that has
  // none.
  none.set_correctors_strengths(MatrixNd(0, 2));
  EXPECT_EQ(none.get_correctors_strengths().rows(), 0);
  EXPECT_EQ(none.get_correctors_strengths().cols(), 2);
}

namespace {

// One particle of P/Q = 299.792458 MeV/c per e (a rigidity of 1 T m): 1 T mm of corrector
// strength turns it by 1 mrad, which 1 m of drift makes 1 mm at the monitor.
Bunch6d reference_particle(double x = 0.0, double y = 0.0)
{
  Particle p = bunch_test::particle(x, 0.0, y, 0.0, 0.0, 299.792458);
  return bunch_test::bunch_of({p});
}

// [Corrector(0), Drift(1), Bpm(0)]
std::shared_ptr<Lattice> steering_cell()
{
  auto line = std::make_shared<Lattice>();
  line->append_ref(std::make_shared<Corrector>());
  line->append_ref(std::make_shared<Drift>(1.0));
  line->append_ref(std::make_shared<Bpm>());
  return line;
}

} // namespace

TEST(LatticeSteering, ResponseOfACorrectorOneMetreBeforeAMonitor)
{
  auto line = steering_cell();
  line->set_correctors_strengths(rows({{0.3, -0.2}}));
  const MatrixNd before = line->get_correctors_strengths();
  // The response is movement per unit of strength, so neither the size nor the sign of the
  // excitation may show in it, nor the strengths already set.
  for (double k : {0.001, 0.5, -0.25}) {
    const MatrixNd R = line->get_response_matrix(reference_particle(), k);
    ASSERT_EQ(R.rows(), 2);
    ASSERT_EQ(R.cols(), 2);
    EXPECT_TRUE(R.isApprox(rows({{1, 0}, {0, -1}}), 1e-6)) << k << "\n" << R;
    // The excitation has to be taken back exactly, hence the comparison without tolerance.
    EXPECT_EQ(line->get_correctors_strengths(), before);
  }
}

TEST(LatticeSteering, ResponseMatrixShapes)
{
  // Two monitors around the drift, a nested lattice with a second corrector.
  auto line = steering_cell();
  auto inner = std::make_shared<Lattice>();
  inner->append_ref(std::make_shared<Corrector>(0.0, 1.0, 2.0));
  inner->append_ref(std::make_shared<Drift>(0.5));
  inner->append_ref(std::make_shared<Bpm>());
  line->append_ref(inner);
  line->append_ref(std::make_shared<Bpm>());
  const MatrixNd R = line->get_response_matrix(reference_particle());
  // Three monitors give six rows, first every x and then every y; two correctors give four
  // columns, first the horizontal strengths and then the vertical ones. So R(4, 3) is y at the
  // second monitor (3 + 1) against the vertical strength of the second corrector (2 + 1).
  ASSERT_EQ(R.rows(), 6);
  ASSERT_EQ(R.cols(), 4);
  // The second corrector moves the first monitor not at all, the second by 0.5 mm per T mm.
  EXPECT_NEAR(R(0, 1), 0.0, 1e-9);
  EXPECT_NEAR(R(1, 1), 0.5, 1e-6);
  EXPECT_NEAR(R(4, 3), -0.5, 1e-6);
  EXPECT_TRUE(line->get_correctors_strengths().isApprox(rows({{0, 0}, {1, 2}}), 1e-15));

  // An unusable excitation does not throw: it reports an error and returns zeros in the full 6 x 4
  // shape, so a caller can still rely on the dimensions.
  for (double k : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
    ErrorLines errors;
    EXPECT_EQ(line->get_response_matrix(reference_particle(), k), MatrixNd::Zero(6, 4));
    EXPECT_EQ(errors.text(), "error: the excitation strength of the response matrix must be finite and not 0.\n");
  }

  Lattice no_correctors;
  no_correctors.append_ref(std::make_shared<Bpm>());
  EXPECT_EQ(no_correctors.get_response_matrix(reference_particle()).rows(), 2);
  EXPECT_EQ(no_correctors.get_response_matrix(reference_particle()).cols(), 0);
}

// While a run holds the lattice (another thread's, with the Python lock released), the
// calls that drive its correctors, monitors or sizes are refused: the run reads them.
TEST(LatticeSteering, CallsDuringARunAreRefused)
{
  auto line = steering_cell();
  line->set_correctors_strengths(rows({{0.3, -0.2}}));
  const MatrixNd strengths = line->get_correctors_strengths();
  const VectorNd resolutions = line->get_bpm_resolution();
  const double width = line->get_width();
  const MatrixNd M = rows({{1.0, 2.0}});
  // Both forms of set_bpm_resolution report the same name. The last two calls return a value even
  // when refused, zeros in the usual shape and an empty bunch, and the cases check that as well.
  const struct {
    const char *name;
    std::function<void()> call;
  } cases[] = {
    {"set_correctors_strengths", [&] { line->set_correctors_strengths(M); }},
    {"vary_correctors_strengths", [&] { line->vary_correctors_strengths(M); }},
    {"reset_correctors", [&] { line->reset_correctors(); }},
    {"set_bpm_resolution", [&] { line->set_bpm_resolution(0.5); }},
    {"set_bpm_resolution", [&] { line->set_bpm_resolution(VectorNd::Constant(1, 0.5)); }},
    {"set_width", [&] { line->set_width(0.01); }},
    {"get_response_matrix", [&] { EXPECT_EQ(line->get_response_matrix(reference_particle()), MatrixNd::Zero(2, 2)); }},
    {"orbit_correction", [&] { EXPECT_EQ(line->orbit_correction(MatrixNd::Identity(2, 2), reference_particle()).size(), 0u); }},
  };
  {
    // Holds the lattice until the end of this block, as a run would. The scope matters: the reset
    // after it succeeds because the claim is gone by then.
    const LatticeClaim run(*line, LatticeClaim::RUN, nullptr);
    for (const auto &c : cases) {
      ErrorLines errors;
      c.call();
      EXPECT_EQ(errors.text(), std::string("error: Lattice::") + c.name +
                                 "(): the lattice is being tracked or changed by another call.\n");
    }
  }
  EXPECT_EQ(line->get_correctors_strengths(), strengths);
  EXPECT_EQ(line->get_bpm_resolution(), resolutions);
  EXPECT_EQ(line->get_width(), width);
  line->reset_correctors();   // the run is over
  EXPECT_EQ(line->get_correctors_strengths(), MatrixNd::Zero(1, 2));
}

TEST(LatticeSteering, OneCorrectionStepCentresALinearOrbit)
{
  auto line = steering_cell();
  const Bunch6d bunch = reference_particle(1.0, -0.5);
  const MatrixNd R = line->get_response_matrix(bunch);
  const Bunch6d corrected = line->orbit_correction(R, bunch);
  EXPECT_NEAR(line->get_bpm_readings()(0, 0), 0.0, 1e-9);
  EXPECT_NEAR(line->get_bpm_readings()(0, 1), 0.0, 1e-9);
  EXPECT_NEAR(corrected.get_average_particle().x, 0.0, 1e-9);
  // 1 mm off needs -1 T mm; -0.5 mm vertically needs -0.5 T mm (v turns towards -y).
  EXPECT_TRUE(line->get_correctors_strengths().isApprox(rows({{-1.0, -0.5}}), 1e-9));

  // Steering to the readings it has changes nothing.
  line->reset_correctors();
  // The monitor still holds the readings of the corrected beam, near zero. Tracking again with the
  // correctors reset gives those of the uncorrected orbit, which then serve as the target.
  line->track(bunch);
  const MatrixNd readings = line->get_bpm_readings();
  line->orbit_correction(R, readings, bunch);
  // Target and readings agree to the bit, so the step is exactly zero and no tolerance is needed.
  EXPECT_EQ(line->get_correctors_strengths(), MatrixNd::Zero(1, 2));
}

TEST(LatticeSteering, SingularValuesCutAndDropped)
{
  auto line = steering_cell();
  const Bunch6d bunch = reference_particle(1.0, 1.0);
  const MatrixNd R = line->get_response_matrix(bunch);
  // A cut of 1 drops everything; a zero matrix has nothing to invert.
  line->orbit_correction(R, bunch, 1.0);
  line->orbit_correction(MatrixNd::Zero(2, 2), bunch, 0.0);
  EXPECT_EQ(line->get_correctors_strengths(), MatrixNd::Zero(1, 2));
  // A negative cut keeps every non-zero singular value, as 0 does.
  line->orbit_correction(R, bunch, -1.0);
  // The beam is 1 mm off in both planes; the signs differ because a positive vertical strength
  // moves the beam towards -y.
  EXPECT_TRUE(line->get_correctors_strengths().isApprox(rows({{-1.0, 1.0}}), 1e-9));
  // A rank-one response: the zero singular value is dropped, not inverted.
  line->reset_correctors();
  // This matrix says that y answers to no corrector. The 1 mm in x still gives -1 T mm, while the
  // 1 mm in y is left alone instead of leading to a division by zero.
  line->orbit_correction(rows({{1, 0}, {0, 0}}), bunch, -1.0);
  EXPECT_TRUE(line->get_correctors_strengths().isApprox(rows({{-1.0, 0.0}}), 1e-9));
}

TEST(LatticeSteering, WrongShapesAreRefusedAndNothingChanges)
{
  auto line = steering_cell();
  const Bunch6d bunch = reference_particle(1.0, 1.0);
  // A known value to find again at the end, which shows that the refused vector of two did not
  // replace it.
  line->set_bpm_resolution(0.25);
  using test_support::shape_error_of;
  EXPECT_EQ(shape_error_of([&] { line->orbit_correction(MatrixNd::Identity(2, 3), bunch); }),
            "expected a response matrix with two rows per beam-position monitor and two columns per corrector "
            "(2 x 2), got a 2 x 3 matrix");
  EXPECT_EQ(shape_error_of([&] { line->orbit_correction(MatrixNd::Identity(2, 2), MatrixNd::Zero(2, 2), bunch); }),
            "expected a 2-column target orbit with as many rows as beam-position monitors in the lattice (1), got a "
            "2 x 2 matrix");
  EXPECT_EQ(shape_error_of([&] { line->set_bpm_resolution(VectorNd(Eigen::Index{2}, 1.0)); }),
            "expected a vector with as many values as beam-position monitors in the lattice (1), got 2");
  // None of the refused corrections may have left a partial step in the correctors.
  EXPECT_EQ(line->get_correctors_strengths(), MatrixNd::Zero(1, 2));
  EXPECT_EQ(line->get_bpm_resolution(), VectorNd(Eigen::Index{1}, 0.25));
}

TEST(LatticeSteering, BeamOnlyCorrectionKeepsTheMonitorsNoise)
{
  auto line = steering_cell();
  line->set_bpm_resolution(VectorNd(Eigen::Index{1}, 0.125));
  Bunch6d bunch = reference_particle(1.0, 2.0);
  bunch.append({bunch_test::particle(3.0, 0.0, 0.0, 0.0, 0.0, 299.792458)});   // centre x = 2, y = 1
  line->orbit_correction(bunch);
  EXPECT_EQ(line->get_bpm_resolution(), VectorNd(Eigen::Index{1}, 0.125));
  // Corrected on the readings of the noisy monitor: about -2 and +1 T mm (v turns
  // towards -y).
  const MatrixNd hv = line->get_correctors_strengths();
  // The noise of the monitor enters the strengths, so they are checked loosely: 1.0 is eight times
  // the resolution of 0.125.
  EXPECT_NEAR(hv(0, 0), -2.0, 1.0);
  EXPECT_NEAR(hv(0, 1), 1.0, 1.0);
  // Without noise the reading is the true orbit, the 2 mm offset plus 1 mm per T mm: a strength of
  // -1.9 would read 0.1. This holds tightly whatever noise went into hv.
  line->set_bpm_resolution(0.0);
  line->track(bunch);
  EXPECT_NEAR(line->get_bpm_readings()(0, 0), 2.0 + hv(0, 0), 1e-9);
}

TEST(LatticeSteering, ANonFiniteStepLeavesTheCorrectors)
{
  auto line = steering_cell();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ErrorLines errors;
  // A single NaN in the response is enough to give up the whole step: the call reports it without
  // throwing, and the plane with a usable entry is not corrected either.
  line->orbit_correction(rows({{nan, 0}, {0, 1}}), reference_particle(1.0, 1.0));
  EXPECT_NE(errors.text().find("not finite"), std::string::npos);
  EXPECT_EQ(line->get_correctors_strengths(), MatrixNd::Zero(1, 2));
}
