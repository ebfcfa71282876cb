#include "core/ConstructionFailure.hh"
#include "matter/Material.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>

using test_support::captured_errors;

TEST(Material, NamesAreReadInAnyCaseAndAnUnknownOneIsNoMatter)
{
  for (const char *name : {"Water", "WATER", "water"}) {
    const Material m(name);
    EXPECT_EQ(m.kind, Material::WATER);
    EXPECT_EQ(m.X0, 36.08);
    EXPECT_EQ(m.Z_A, 0.55509);
    EXPECT_EQ(m.I, 79.7);
  }
  Material foo(0.0);
  const std::string text = captured_errors([&] { foo = Material(std::string("Foo")); });
  EXPECT_NE(text.find("unknown material 'foo'. Possible options are 'air', 'water', 'beryllium', 'lithium', "
                      "'liquid_hydrogen', 'titanium', and 'tungsten'"),
            std::string::npos);
  EXPECT_EQ(foo.kind, Material::OTHER);
  EXPECT_EQ(foo.X0, 0.0);
  EXPECT_FALSE(foo.acts());
  EXPECT_FALSE(Material("").acts());
}

// The derived radiation length against the published one of beryllium (65.19 g/cm^2, 35.28
// cm at 1.848 g/cm^3); I = -1 takes 10 Z eV, any other value stays.
TEST(Material, FromConstantsTheRadiationLengthIsDerivedAsPublished)
{
  const Material be(0.0, 4.0, 9.012, 1.848);
  EXPECT_NEAR(be.X0, 35.28, 0.01 * 35.28);
  EXPECT_EQ(be.I, 40.0);
  EXPECT_EQ(Material(-5.0, 4.0, 9.012, 1.848, 63.7).X0, be.X0);
  EXPECT_EQ(Material(0.0, 4.0, 9.012, 1.848, -1.0000001).I, -1.0000001);
  EXPECT_EQ(Material(0.0, 6.0, 12.0, 0.0).X0, 0.0);   // no density: nothing to derive from
  EXPECT_TRUE(be.acts());
  EXPECT_FALSE(Material().acts());
}

// A radiation length given alone (A = 0) has no Z/A: it is reported and acts as no matter
// (0/0 would make every effect's forces NaN and lose the whole beam).
TEST(Material, AMediumWithoutZOverAIsReportedAndActsAsNoMatter)
{
  Material m;
  const std::string text = captured_errors([&] { m = Material(36.08); });
  EXPECT_NE(text.find("it acts as no matter"), std::string::npos);
  EXPECT_EQ(m.X0, 36.08);
  EXPECT_EQ(m.Z_A, 0.0);
  EXPECT_FALSE(m.acts());
  EXPECT_EQ(captured_errors([] { Material(); }), "");
}

TEST(Material, NumbersThatAreNotFiniteAreRefused)
{
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf}) {
    std::string text = captured_errors([&] { EXPECT_THROW(Material(bad, 4.0, 9.0, 1.8), HLV::ConstructionFailure); });
    EXPECT_NE(text.find("must be finite numbers"), std::string::npos);
    EXPECT_THROW(Material(0.0, 4.0, 9.0, bad), HLV::ConstructionFailure);
  }
}

// Constants no medium has would overflow the effects' numbers (a Z of 1e300 makes every
// loss infinite) or lose their meaning: refused.  The bounds themselves are media.
TEST(Material, ConstantsNoMediumHasAreRefused)
{
  struct Case {
    double X0, Z, A, density, I;
  };
  for (const Case &c : std::initializer_list<Case>{{36.0, 1e300, 2.0, 1.0, -1.0},
                                                   {0.0, 1e300, 2.0, 1.0, -1.0},
                                                   {0.0, 151.0, 400.0, 1.0, 800.0},
                                                   {0.0, 0.5, 1.0, 1.0, 20.0},
                                                   {36.0, 8.0, 1e-300, 1.0, -1.0},
                                                   {36.0, 8.0, 16.0, 1e300, -1.0},
                                                   {36.0, 8.0, 16.0, 1.0, 0.0},
                                                   {36.0, 8.0, 16.0, 1.0, 1e300},
                                                   {1e-300, 8.0, 16.0, 1.0, -1.0}}) {
    const std::string text =
      captured_errors([&] { EXPECT_THROW(Material(c.X0, c.Z, c.A, c.density, c.I), HLV::ConstructionFailure); });
    EXPECT_NE(text.find("Material(): a medium needs 1 <= Z <= 150"), std::string::npos) << c.Z << " " << c.A;
  }
  EXPECT_TRUE(Material(0.0, 150.0, 400.0, 1000.0, 1e5).acts());
  EXPECT_TRUE(Material(1e-3, 1.0, 1.0, 1e-12, 1.0).acts());
  EXPECT_FALSE(Material(36.0, 1e300, 0.0, 1.0).acts());   // no Z/A: no matter, as before
}

// The mixtures' effective atomic number, against the mean of Z^2/A over their atoms (by
// mass fraction) divided by their Z/A: water H2O, dry air N 75.5 %, O 23.2 %, Ar 1.3 %.
TEST(Material, AMixtureScattersWithTheZItsRadiationLengthGives)
{
  const double water = (0.111894 * 1.0 / 1.008 + 0.888106 * 64.0 / 15.999) / 0.55509;
  const double air = (0.755267 * 49.0 / 14.007 + 0.231781 * 64.0 / 15.999 + 0.012827 * 324.0 / 39.948) / 0.49919;
  EXPECT_NEAR(Material("water").effective_Z(), water, 0.02 * water);
  EXPECT_NEAR(Material("air").effective_Z(), air, 0.02 * air);
  EXPECT_EQ(Material("tungsten").effective_Z(), 74.0);
  EXPECT_EQ(Material().effective_Z(), 1.0);
}
