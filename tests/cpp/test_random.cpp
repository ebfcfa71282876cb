/*
 * Compares the shared random generator with standard library engines in the same state, to show
 * how many outputs each draw consumes.
 */
#include "core/Random.hh"

#include <gtest/gtest.h>

TEST(Random, StartsAsMt19937AndUniformUsesTwoOutputs)
{
  HLV::rng_set("mt19937");
  EXPECT_STREQ(HLV::rng_get(), "mt19937");
  std::mt19937 ref;
  EXPECT_EQ(HLV::rng_get_value(), ref());
  std::mt19937 ref2;
  ref2();
  const double u = HLV::rng_uniform(0.0, 1.0);
  // 53 random bits take two 32-bit outputs, so the next raw value must match ref2 again.
  EXPECT_EQ(u, (std::generate_canonical<double, 53>(ref2)));
  EXPECT_EQ(HLV::rng_get_value(), ref2());
}

TEST(Random, DegenerateDrawsDoNotAdvance)
{
  HLV::rng_set("ranlux24");
  HLV::rng_set_seed(17);
  std::ranlux24 ref(17);
  EXPECT_EQ(HLV::rng_uniform(3, 3), 3.0);
  EXPECT_EQ(HLV::rng_exponential(0), 0.0);
  EXPECT_EQ(HLV::rng_gaussian(0), 0.0);
  // Matching a freshly seeded engine shows that the three draws above consumed nothing.
  EXPECT_EQ(HLV::rng_uniform(0, 1), (std::generate_canonical<double, 53>(ref)));
  // The generator is shared, so the choice of engine is put back for other tests.
  HLV::rng_set("mt19937");
}
