#include "volume/FieldStep.hh"

#include "element/ConstantField.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/Screen.hh"
#include "magnets/Solenoid.hh"
#include "rf/SW_Structure.hh"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

// The shortest element with a field and the shortest RF period set the default step;
// drifts, field-free constant fields, screens and elements without a length do not.
TEST(FieldStep, ShortestFieldElementAndPeriod)
{
  auto volume = std::make_shared<Volume>();
  volume->add(std::make_shared<Drift>(1.0), 0, 0, 0);
  volume->add(std::make_shared<SW_Structure>(2e7, 3e9, 0.05, 4.0), 0, 0, 0.2);   // 200 mm, 99.93 mm/c
  volume->add(std::make_shared<Drift>(0.01), 0, 0, 0.5);
  volume->add(std::make_shared<ConstantField>(0.005), 0, 0, 0.6);
  volume->add(std::make_shared<Quadrupole>(0.0, 1.0), 0, 0, 0.7);
  volume->add(std::make_shared<Screen>(), 0, 0, 0.8);
  volume->add(std::make_shared<Solenoid>(0.3, 0.5, 0.05), 0, 0, 0.1);
  volume->add(std::make_shared<Quadrupole>(0.08, 1.0), 0, 0, 0.9);
  const FieldStep s = field_step_of(volume->get_elements_3d());
  EXPECT_DOUBLE_EQ(s.extent, 80.0);
  EXPECT_EQ(s.index, 7u);
  const double period = 299792458e3 / 3e9;
  EXPECT_NEAR(s.period, period, 1e-9 * period);
  EXPECT_DOUBLE_EQ(s.default_step(false), 40.0);
  EXPECT_DOUBLE_EQ(s.default_step(true), 0.8);

  auto charged = std::make_shared<ConstantField>(0.005);
  charged->set_static_Efield(0, 0, 1e6);
  volume->add(charged, 0, 0, 0.95);
  EXPECT_DOUBLE_EQ(field_step_of(volume->get_elements_3d()).extent, 5.0);
}

// The RF period bounds the fixed steps where it is shorter than every element.
TEST(FieldStep, PeriodBoundsTheFixedSteps)
{
  auto volume = std::make_shared<Volume>();
  volume->add(std::make_shared<SW_Structure>(2e7, 3e9, 0.05, 4.0), 0, 0, 0.2);
  const FieldStep s = field_step_of(volume->get_elements_3d());
  EXPECT_DOUBLE_EQ(s.default_step(false), 100.0);
  EXPECT_NEAR(s.default_step(true), 299792458e3 / 3e9 / 100.0, 1e-12);
}

TEST(FieldStep, NoFieldNoBound)
{
  auto volume = std::make_shared<Volume>();
  volume->add(std::make_shared<Drift>(1.0), 0, 0, 0);
  const FieldStep s = field_step_of(volume->get_elements_3d());
  EXPECT_FALSE(s.has_fields());
  EXPECT_EQ(s.default_step(false), std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.default_step(true), std::numeric_limits<double>::infinity());
}
