/*
 * Checks how a Volume places elements and lattices in space, moves its entrance and exit planes,
 * sums the fields of what it holds, copies itself and refuses bad input. The tests place elements
 * at positions in metres and read frames, planes and fields back in millimetres, so factors of
 * 1000 separate inputs from expectations. Each test builds its own volumes and shares no state
 * with the others. Failures are observed in three ways: as text gathered by ErrorLines, as
 * exceptions, or as NaN fields marking a lost point.
 */
#include "../lattice/lattice_test_support.hh"
#include "core/Random.hh"
#include "element/ConstantField.hh"
#include "lattice/Lattice.hh"
#include "magnets/Bpm.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "magnets/Solenoid.hh"
#include "volume/Volume.hh"

#include <cmath>
#include <limits>
#include <numbers>

using lattice_test::ErrorLines;

namespace {

// Shared ownership matters here: tests compare this pointer with an element's get_volume() and
// also hand the volume itself to add_ref().
std::shared_ptr<Volume> new_volume() { return std::make_shared<Volume>(); }

// A tolerance of 0.0 demands exact equality; `what` tells apart the cases of a loop when one
// fails.
void expect_near3(const StaticVector<3> &a, const StaticVector<3> &b, double tol, const char *what = "")
{
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(a[k], b[k], tol) << what << " component " << k;
}

// Uniform E along x and B along y over L metres. L may be 0, which gives an element whose window
// contains no point.
std::shared_ptr<ConstantField> field_box(double L, double Ex, double By)
{
  auto f = std::make_shared<ConstantField>(L);
  f->set_static_Efield(Ex, 0.0, 0.0);
  f->set_static_Bfield(0.0, By, 0.0);
  return f;
}

} // namespace

TEST(TrackingOptions, DefaultsAndScopeRestore)
{
  const TrackingOptions o;
  EXPECT_EQ(o.odeint_algorithm, "rk2");
  EXPECT_EQ(o.odeint_epsabs, 0.0);
  EXPECT_EQ(o.odeint_epsrel, 0.0);
  EXPECT_FALSE(o.backtrack_at_entrance);
  EXPECT_EQ(o.verbosity, 0);
  EXPECT_EQ(o.dt_mm, std::numeric_limits<double>::infinity());
  EXPECT_EQ(o.t_max_mm, std::numeric_limits<double>::infinity());
  EXPECT_EQ(o.t_min_mm, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(o.tt_dt_mm, 0.0);
  EXPECT_EQ(o.tt_select, "all");
  EXPECT_EQ(o.sc_dt_mm, 0.0);
  EXPECT_EQ(o.cfx_dt_mm, 0.0);
  EXPECT_EQ(o.emission_nsteps, 10u);
  EXPECT_EQ(o.emission_range, 10.0);
  EXPECT_EQ(o.wp_dt_mm, 0.0);
  EXPECT_EQ(o.wp_basename, "watch_beam");
  EXPECT_FALSE(o.wp_gzip);

  Volume v;
  TrackingOptions other;
  other.dt_mm = -3;
  other.wp_basename = "x";
  try {
    // Leaving by an exception shows that the destructor restores the options during unwinding, not
    // only on a normal exit.
    TrackingOptionsScope scope(v, other);
    EXPECT_EQ(v.dt_mm, -3);
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(v.dt_mm, std::numeric_limits<double>::infinity());
  EXPECT_EQ(v.wp_basename, "watch_beam");
}

TEST(Volume, PlacementMovesThePlanesAndKeepsTheReferencePoint)
{
  auto v = new_volume();
  EXPECT_EQ(v->get_length(), 0.0);
  // The drift spans 2 m to 3 m, but the length becomes 3.0 because it is measured between the
  // planes and s0 stays at the origin.
  v->add(std::make_shared<Drift>(1.0), 0, 0, 2);
  expect_near3(v->get_s0().origin, StaticVector<3>(0, 0, 0), 0.0);
  expect_near3(v->get_s1().origin, StaticVector<3>(0, 0, 3000), 1e-12);
  EXPECT_DOUBLE_EQ(v->get_length(), 3.0);

  // Expected ends, in mm, of a 1 m drift whose reference point is put at z = 2 m.
  struct Case {
    const char *reference;
    double roll, pitch, yaw;
    StaticVector<3> entrance, exit;
  };
  const double s = std::sin(0.1), c = std::cos(0.1);
  // The reference names the point that stays at 2000 mm: with "center" the entrance lies half a
  // length earlier, 2000 - 500 = 1500. A roll leaves points on the axis where they are, a positive
  // pitch moves the exit towards -y and a positive yaw towards +x.
  const Case cases[] = {
    {"entrance", 0, 0, 0, {0, 0, 2000}, {0, 0, 3000}},
    {"center", 0, 0, 0, {0, 0, 1500}, {0, 0, 2500}},
    {"exit", 0, 0, 0, {0, 0, 1000}, {0, 0, 2000}},
    {"center", std::numbers::pi / 2, 0, 0, {0, 0, 1500}, {0, 0, 2500}},
    {"entrance", 0, 0.1, 0, {0, 0, 2000}, {0, -1000 * s, 2000 + 1000 * c}},
    {"entrance", 0, 0, 0.1, {0, 0, 2000}, {1000 * s, 0, 2000 + 1000 * c}},
  };
  for (const Case &k : cases) {
    auto w = new_volume();
    w->add(std::make_shared<Drift>(1.0), 0, 0, 2, k.roll, k.pitch, k.yaw, k.reference);
    const Volume::Element_3d &entry = w->get_elements_3d().at(0);
    expect_near3(entry.frame.origin, k.entrance, 1e-9, k.reference);
    // The exit is the local point (0, 0, 1000) rotated into the volume's axes and shifted by the
    // entrance, so this checks the rotation as well as the origin.
    expect_near3(entry.frame.origin + entry.frame.rotation * StaticVector<3>(0, 0, 1000), k.exit, 1e-9, k.reference);
  }
  // The pitched drift's exit is the exit plane: (0, -99.833, 2995.004) mm.
  auto w = new_volume();
  w->add(std::make_shared<Drift>(1.0), 0, 0, 2, 0, 0.1, 0);
  expect_near3(w->get_s1().origin, StaticVector<3>(0, -99.833, 2995.004), 1e-3);

  ErrorLines errors;
  auto u = new_volume();
  // An unknown reference is reported but does not stop the placement: the element goes in as if
  // "entrance" had been given.
  u->add(std::make_shared<Drift>(1.0), 0, 0, 2, "middle");
  EXPECT_EQ(errors.text(), "error: argument 'reference' must be either 'entrance', 'center', or 'exit'\n");
  ASSERT_EQ(u->size(), 1u);
  expect_near3(u->get_elements_3d()[0].frame.origin, StaticVector<3>(0, 0, 2000), 0.0);
}

TEST(Volume, PlanesOnlyMoveOutwardsAndMonitorsExtendThem)
{
  auto v = new_volume();
  // Spans 1000 to 1500 mm. The next drift starts at -1000 and pulls s0 back, the one at 500 to 700
  // changes nothing, and the monitor ends at 4000 + 100 = 4100.
  v->add(std::make_shared<Quadrupole>(0.5, 0.1), 0, 0, 1);
  v->add(std::make_shared<Drift>(0.5), 0, 0, -1);   // behind s0
  v->add(std::make_shared<Drift>(0.2), 0, 0, 0.5);  // wholly inside
  v->add(std::make_shared<Bpm>(0.1), 0, 0, 4);
  EXPECT_EQ(v->get_s0().origin[2], -1000.0);
  EXPECT_NEAR(v->get_s1().origin[2], 4100.0, 1e-9);
  // Monitors are kept in a list of their own and do not count in size().
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ(v->get_bpms_3d().size(), 1u);
}

TEST(Volume, LatticeIsLaidAlongItsReferenceOrbit)
{
  const double angle = 0.3, Lb = 2.0;
  auto bend = std::make_shared<SBend>(Lb, angle, 1000.0);
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Drift>(1.0));
  // Appended by reference so that the placed element can be compared with this very pointer below.
  lattice->append_ref(bend);
  lattice->append(std::make_shared<Quadrupole>(0.5, 0.1));
  auto v = new_volume();
  v->add_ref(lattice, 0, 0, 1);
  ASSERT_EQ(v->size(), 3u);
  const auto &quad = v->get_elements_3d()[2];
  // The bend of radius rho turns by `angle` about the y axis: its exit lies at
  // (-rho (1 - cos a), 0, rho sin a) from its entrance (the sign of x is the bend's).
  const double rho = 1000.0 * Lb / angle;
  const StaticVector<3> bend_exit = bend->get_s1().origin;
  EXPECT_NEAR(std::fabs(bend_exit[0]), rho * (1 - std::cos(angle)), 1e-6);
  EXPECT_NEAR(bend_exit[2], rho * std::sin(angle), 1e-6);
  // The bend starts at 2000 mm: 1 m where the lattice is placed plus the 1 m drift. It is not
  // rotated there, so its local exit can be added directly.
  expect_near3(quad.frame.origin, StaticVector<3>(0, 0, 2000) + bend_exit, 1e-6, "quadrupole entrance");
  const StaticVector<3> axis = quad.frame.get_nz();
  EXPECT_NEAR(std::fabs(axis[0]), std::sin(angle), 1e-12);
  EXPECT_NEAR(axis[2], std::cos(angle), 1e-12);
  EXPECT_EQ(axis[0] * bend_exit[0] > 0, true);   // turned towards the bend's side
  // The elements themselves were placed (shared), each now in the volume too.
  EXPECT_EQ(v->get_elements_3d()[1].element, bend);
  EXPECT_EQ(bend->get_volume(), v);
}

TEST(Volume, SummedFieldIsTheSumOfTheRotatedDisplacedFields)
{
  auto v = new_volume();
  v->set_static_Efield(1.0, 2.0, 3.0);
  v->set_static_Bfield(0.0, 0.0, 0.01);
  v->add(std::make_shared<Quadrupole>(0.6, 0.2), 0.01, -0.02, 0.1, 0.3, 0.05, -0.04, "center");
  v->add(field_box(0.4, 1e5, 0.2), -0.005, 0.0, 0.2, -0.2, 0.1, 0.3);
  v->add(std::make_shared<Solenoid>(0.3, 0.5, 0.05), 0.0, 0.01, 0.4, 0.0, 0.02, 0.0);
  // The expected sum reads the frames after this call, so it follows whatever placement the
  // scatter leaves.
  v->scatter_elements(1, 1, 1, 10, 10, 10);
  HLV::rng_set_seed(3);
  for (int n = 0; n < 200; ++n) {
    const StaticVector<3> P(HLV::rng_uniform(-20, 20), HLV::rng_uniform(-20, 20), HLV::rng_uniform(-100, 900));
    StaticVector<3> E = v->get_static_Efield(), B = v->get_static_Bfield();
    bool lost = false;
    for (const auto &entry : v->get_elements_3d()) {
      // Dividing by the frame takes the point from volume to local coordinates, where window and
      // aperture are tested.
      const StaticVector<3> p = P / entry.frame;
      // The window is half open: the entrance belongs to the element, the exit does not, so
      // abutting elements do not both count at their common plane.
      const bool inside = p[2] >= 0 && p[2] < entry.length;
      if (!inside && !entry.boundless)
        continue;
      // The aperture applies only within the length, and one element that loses the point makes
      // the whole sum NaN.
      if (inside && !entry.element->is_point_inside_aperture(p[0], p[1]))
        lost = true;
      const auto f = entry.element->get_field(p[0], p[1], p[2], 0.0);
      // Fields are directions, so they are only rotated back, without the frame's origin.
      E += entry.frame.rotation * f.first;
      B += entry.frame.rotation * f.second;
    }
    const auto total = v->get_field(P[0], P[1], P[2], 0.0);
    if (lost) {
      EXPECT_TRUE(std::isnan(total.first[0]));
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      // The tolerance is relative with an absolute floor: about 1e-4 for a field of 1e5, and 1e-9
      // near zero.
      EXPECT_NEAR(total.first[k], E[k], 1e-9 * (1 + std::fabs(E[k])));
      EXPECT_NEAR(total.second[k], B[k], 1e-12 * (1 + std::fabs(B[k])));
    }
  }
}

TEST(Volume, FieldWindowsAperturesAndNaN)
{
  // An empty volume: the static fields everywhere.
  auto empty = new_volume();
  empty->set_static_Bfield(0, 0, 2);
  EXPECT_EQ(empty->get_field(1e6, -5, -1e9, 0).second[2], 2.0);

  auto v = new_volume();
  auto box = field_box(1.0, 10.0, 0.5);
  box->set_aperture(0.01, 0.02, "rectangular");   // half-sizes 10 mm, 20 mm
  v->add(box, 0, 0, 0);
  EXPECT_EQ(v->get_field(9.999, 0, 500, 0).first[0], 10.0);
  EXPECT_TRUE(std::isnan(v->get_field(10.0, 0, 500, 0).first[0]));   // on the edge
  // A NaN coordinate counts as outside the aperture, and the magnetic part is NaN too.
  EXPECT_TRUE(std::isnan(v->get_field(0, std::nan(""), 500, 0).second[2]));
  // x = 50 is far outside the aperture, yet the point is not lost, because z = 1000 is already
  // past the window.
  EXPECT_EQ(v->get_field(50, 0, 1000, 0).first[0], 0.0);   // past its length: adds nothing

  // A zero-length element that is not boundless never contributes; a boundless one does,
  // also behind its entrance.
  auto w = new_volume();
  w->add(field_box(0.0, 7.0, 0.0), 0, 0, 0);
  EXPECT_EQ(w->get_field(0, 0, 0, 0).first[0], 0.0);
  w->add(std::make_shared<Solenoid>(0.2, 1.0, 0.05), 0, 0, 0.5);
  // 100 mm before the solenoid's entrance at 500 mm.
  EXPECT_GT(w->get_field(0, 0, 400, 0).second[2], 0.01);
}

namespace {
// An element whose field is NaN where x > 0 (outside its good region).
class HalfGood : public Element {
public:
  HLV_CONCRETE_ELEMENT(HalfGood)
  double get_length() const override { return 1.0; }
  Field get_field(double x, double, double, double) const override
  {
    // Only one of the six components turns NaN, so the test can show that it spreads to all of
    // them.
    const double b = x > 0 ? std::nan("") : 1.0;
    return Field(StaticVector<3>(0, 0, 0), StaticVector<3>(0, b, 0));
  }
};
} // namespace

TEST(Volume, AnyNaNComponentOfAnElementLosesThePoint)
{
  auto v = new_volume();
  v->add(std::make_shared<HalfGood>(), 0, 0, 0);
  EXPECT_EQ(v->get_field(-1, 0, 10, 0).second[1], 1.0);
  const auto f = v->get_field(1, 0, 10, 0);
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(std::isnan(f.first[k]) && std::isnan(f.second[k]));
}

TEST(Volume, CopiesAreDeepAndTheirElementsBelongToTheCopy)
{
  auto v = new_volume();
  auto q = std::make_shared<Quadrupole>(0.5, 0.1);
  v->add_ref(q, 0, 0, 0);
  v->add(std::make_shared<Bpm>(0.0), 0, 0, 1);
  // Set explicitly, since the elements alone would give 1 m; the copy must take this over.
  v->set_length(2.5);
  v->dt_mm = 4;
  auto copy = std::static_pointer_cast<Volume>(v->clone());
  ASSERT_EQ(copy->size(), 1u);
  EXPECT_NE(copy->get_elements_3d()[0].element, q);
  EXPECT_EQ(copy->get_elements_3d()[0].element->get_volume(), copy);
  EXPECT_EQ(copy->get_bpms_3d()[0].element->get_volume(), copy);
  EXPECT_EQ(copy->get_length(), 2.5);
  EXPECT_EQ(copy->dt_mm, 4);
  // Changing the copy's quadrupole must leave the original strength of 0.1 alone.
  std::static_pointer_cast<Quadrupole>(copy->get_elements_3d()[0].element)->set_strength(7.0);
  EXPECT_EQ(q->get_strength(), 0.1);

  // Assignment follows the same rule as clone(): new elements owned by the target, while q stays
  // with v.
  auto assigned = new_volume();
  *assigned = *v;
  EXPECT_EQ(assigned->get_elements_3d()[0].element->get_volume(), assigned);
  EXPECT_EQ(q->get_volume(), v);
}

TEST(Volume, IndexPlanesLengthAndClear)
{
  auto v = new_volume();
  v->add(std::make_shared<Drift>(1.0), 0, 0, 0);
  // Negative indices do not count from the end.
  EXPECT_THROW((*v)[-1], std::out_of_range);
  EXPECT_THROW((*v)[1], std::out_of_range);
  try {
    (*v)[1];
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ(e.what(), "error: index out of range");
  }

  // Having one row decides the meaning, not the number of values: the first is read as S and the
  // rest are ignored.
  MatrixNd row(1, 7);
  row << 2, 9, 9, 9, 9, 9, 9;
  v->set_s0(row);   // one row: S in m
  expect_near3(v->get_s0().origin, StaticVector<3>(0, 0, 2000), 0.0);
  MatrixNd frame(2, 4);
  // Read row by row: position 1, 2, 3 in mm, then the quaternion; the eighth value, 99, is unused.
  frame << 1, 2, 3, 0.5, 0.5, 0.5, 0.5, 99;
  v->set_s1(frame);   // the first seven values as they stand
  expect_near3(v->get_s1().origin, StaticVector<3>(1, 2, 3), 0.0);
  EXPECT_EQ(v->get_s1().rotation.z, 0.5);
  EXPECT_EQ(test_support::shape_error_of([&] { v->set_s1(MatrixNd(2, 3)); }),
            "Volume::set_s1() requires a matrix of at least 7 values (x, y, z, and a quaternion), got a 2 x 3 matrix");
  EXPECT_EQ(test_support::shape_error_of([&] { v->set_s0(MatrixNd(0, 0)); }),
            "Volume::set_s0() requires a matrix with at least one value, got a 0 x 0 matrix");
  // The rejected matrices left both planes as they were.
  expect_near3(v->get_s1().origin, StaticVector<3>(1, 2, 3), 0.0);
  EXPECT_EQ(v->get_s0().origin[2], 2000.0);
  v->set_s1(0.0, 0.0, 1.0, 0.0, 0.1, 0.0);
  expect_near3(v->get_s1().get_nz(), StaticVector<3>(0, -std::sin(0.1), std::cos(0.1)), 1e-15);

  // Holding the element here keeps it alive through clear(), so its link to the volume can be
  // checked afterwards.
  auto d = (*v)[0];
  v->clear();
  EXPECT_EQ(v->size(), 0u);
  EXPECT_EQ(v->get_length(), 0.0);
  EXPECT_EQ(d->get_volume(), nullptr);   // the element outlives its entry, in no volume
  // Unlike the planes set above, a length given by set_length() survives clear().
  v->set_length(1.5);
  v->clear();
  EXPECT_EQ(v->get_length(), 1.5);
}

TEST(Volume, RefusesNullAndItself)
{
  auto v = new_volume();
  auto lattice = std::make_shared<Lattice>();
  // The lattice now holds v, so placing it into v would close a cycle, as would the nested volume
  // further down.
  lattice->append_ref(v);
  ErrorLines errors;
  v->add_ref(std::shared_ptr<Element>(), 0, 0, 0);
  v->add_ref(std::shared_ptr<Lattice>(), 0, 0, 0);
  v->add(std::shared_ptr<const Volume>(), 0, 0, 0);
  v->add_ref(v, 0, 0, 0);
  v->add_ref(std::static_pointer_cast<Element>(lattice), 0, 0, 0);   // holds v
  auto outer = new_volume();
  outer->add_ref(std::static_pointer_cast<Element>(v), 0, 0, 0);
  v->add_ref(std::static_pointer_cast<Element>(outer), 0, 0, 0);   // through a nested volume
  // Every refused call left the volume and the lattice unchanged.
  EXPECT_EQ(v->size(), 0u);
  EXPECT_EQ(lattice->size(), 1u);
  const std::string text = errors.text();
  EXPECT_NE(text.find("Volume::add(): an empty element cannot be placed."), std::string::npos);
  EXPECT_NE(text.find("Volume::add(): a volume cannot contain itself."), std::string::npos);
}
