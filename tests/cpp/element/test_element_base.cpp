/*
 * Checks what an element holds outside of tracking: its aperture, step counts, engine and
 * collective effects, and the field it reports. Aperture sizes go in and read back in metres,
 * while points are tested in millimetres. Each effect carries a weak link to its element, so
 * copying has to clone the effects and bind them anew, which works only once a shared pointer owns
 * the element. Refused settings leave the old values in place.
 */
#include "element_fixtures.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace element_test;

TEST(Element, NewElementHasNoLimits)
{
  StraightElement e(1.0, 5);
  EXPECT_TRUE(std::isinf(e.get_width()));
  EXPECT_TRUE(std::isinf(e.get_height()));
  EXPECT_EQ(e.get_aperture_shape(), "none");
  EXPECT_TRUE(std::isinf(e.get_aperture_area()));
  EXPECT_DOUBLE_EQ(e.get_aperture_x(), -0.001);
  EXPECT_EQ(e.get_nsteps(), 5);
}

TEST(Element, CircularApertureBoundaryIsOutside)
{
  StraightElement e;
  e.set_aperture(0.01);
  EXPECT_EQ(e.get_aperture_shape(), "circular");
  EXPECT_FALSE(e.is_point_inside_aperture(6, 8));   // on the circle of 10 mm
  // 36 + 62.41 = 98.41 stays under the squared radius of 100; the point above gives exactly 100,
  // which is outside.
  EXPECT_TRUE(e.is_point_inside_aperture(6, 7.9));
  // A NaN coordinate counts as outside, so a test written as "not beyond the edge" would break
  // this.
  EXPECT_FALSE(e.is_point_inside_aperture(NAN, 0));
}

TEST(Element, RectangularAperture)
{
  StraightElement e;
  e.set_aperture(0.01, 0.005, "rectangular");
  EXPECT_TRUE(e.is_point_inside_aperture(9.999, -4.999));
  EXPECT_FALSE(e.is_point_inside_aperture(10, 0));
  EXPECT_FALSE(e.is_point_inside_aperture(0, -5));
  EXPECT_DOUBLE_EQ(e.get_aperture_area(), 2e-4);   // 4 * 10 * 5 mm^2
}

TEST(Element, UnknownApertureShapeChangesNothing)
{
  StraightElement e;
  e.set_aperture(0.01, 0.005, "rectangular");
  testing::internal::CaptureStderr();
  e.set_aperture(0.02, 0.02, "elliptic");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown aperture shape 'elliptic'. Valid options are: 'none', 'rectangular', and 'circular'."),
            std::string::npos);
  EXPECT_EQ(e.get_aperture_shape(), "rectangular");
  // The new sizes of 0.02 are dropped together with the shape, so a bad name cannot leave half a
  // change.
  EXPECT_DOUBLE_EQ(e.get_aperture_x(), 0.01);
}

TEST(Element, NegativeStepCountIsRefused)
{
  StraightElement e(1.0, 4);
  testing::internal::CaptureStderr();
  e.set_nsteps(-5);
  e.set_tt_nsteps(-1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.get_nsteps(), 4);
  EXPECT_EQ(e.get_tt_nsteps(), 0);
}

TEST(Element, CloneOwnsReboundEffectsAndSharesEngine)
{
  auto e = std::make_shared<StraightElement>();
  e->add_collective_effect(std::make_shared<RecordingEffect>());
  e->add_collective_effect(std::make_shared<RecordingEffect>());
  auto engine = std::make_shared<RecordingEngine>();
  e->set_sc_engine(engine);
  auto c = e->clone();
  ASSERT_EQ(c->get_collective_effects().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(c->get_collective_effects()[i], e->get_collective_effects()[i]);
    // The clone's effects point to the clone, and the source's must still point to the source.
    EXPECT_EQ(c->get_collective_effects()[i]->element.lock(), c);
    EXPECT_EQ(e->get_collective_effects()[i]->element.lock(), e);
  }
  EXPECT_EQ(c->get_sc_engine(), engine);
  EXPECT_EQ(c->get_lattice(), nullptr);
}

TEST(Element, AssignmentReplacesEffectsByCloneBoundToTheTarget)
{
  auto source = std::make_shared<StraightElement>(1.0, 4);
  source->add_collective_effect(std::make_shared<RecordingEffect>());
  auto target = std::make_shared<StraightElement>(2.0);
  target->add_collective_effect(std::make_shared<RecordingEffect>());
  target->add_collective_effect(std::make_shared<RecordingEffect>());
  auto engine = std::make_shared<RecordingEngine>();
  target->set_sc_engine(engine);
  // Through the base reference only Element's own assignment runs, which is why the length of 2.0
  // survives below.
  Element &as_element = *target;
  // Self-assignment: clearing the target's effects before cloning the source's would lose both
  // here.
  as_element = *target;
  EXPECT_EQ(target->get_collective_effects().size(), 2u);
  as_element = *source;
  ASSERT_EQ(target->get_collective_effects().size(), 1u);
  EXPECT_NE(target->get_collective_effects()[0], source->get_collective_effects()[0]);
  EXPECT_EQ(target->get_collective_effects()[0]->element.lock(), target);
  EXPECT_EQ(target->get_nsteps(), 4);
  EXPECT_EQ(target->get_length(), 2.0);   // the class's own settings stay
  EXPECT_EQ(target->get_sc_engine(), engine);
}

TEST(Element, AnEffectAddedBeforeOwnershipIsBoundLater)
{
  StraightElement local;
  local.add_collective_effect(std::make_shared<RecordingEffect>());
  EXPECT_TRUE(local.get_collective_effects()[0]->element.expired());
  auto owned = std::make_shared<StraightElement>(local);
  // make_shared runs the copy constructor before any shared pointer owns the new object, so the
  // copy cannot link its effects itself and bind_collective_effects() has to follow.
  EXPECT_TRUE(owned->get_collective_effects()[0]->element.expired());
  owned->bind_collective_effects();
  EXPECT_EQ(owned->get_collective_effects()[0]->element.lock(), owned);
}

TEST(Element, FieldSamplingBroadcastsAndChecksSizes)
{
  StraightElement e;
  const VectorNd x = VectorNd::Constant(3, 1.0), one = VectorNd::Zero(1), two = VectorNd::Zero(2);
  auto EB = e.get_field(x, one, one, one);
  // The vectors of one element are repeated to match the three x values, giving a row per point
  // and a column per component.
  EXPECT_EQ(EB.first.rows(), 3);
  EXPECT_EQ(EB.second.cols(), 3);
  EXPECT_EQ(EB.second.norm(), 0.0);
  EXPECT_EQ(test_support::shape_error_of([&] { e.get_field(x, two, one, one); }),
            "in Element::get_field(), the vectors 'x', 'y', 'z', and 't' must have the same number of elements or "
            "just 1 element, got 3, 2, 1 and 1");
  auto empty = e.get_field(VectorNd(), VectorNd(), VectorNd(), VectorNd());
  EXPECT_EQ(empty.first.rows(), 0);
  // No points still give three columns, so code that reads components by column needs no special
  // case.
  EXPECT_EQ(empty.first.cols(), 3);
}

} // namespace
