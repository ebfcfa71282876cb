/*
 * Compares the library's random numbers with the standard engines, seeded alike and advanced in
 * step, mostly for exact equality. The library has one active engine for the whole process:
 * rng_set selects it by name and restarts it at its default seed, so a seed has to be set after
 * the selection. The distributions are rebuilt here from raw engine outputs, which also checks how
 * many outputs each draw uses up. Each test leaves mt19937 selected.
 */
#include "core/Messages.hh"
#include "core/Random.hh"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

namespace {

// The order matters: the table of ten-thousandth outputs is matched to these names by index.
const char *const names[] = {"mt19937", "ranlux24_base", "ranlux48_base",
                             "ranlux24", "ranlux48", "knuth_b"};

// The canonical draw, written out: k outputs, u = sum (x_i - m) R^i / R^k.
template <typename Engine>
double canonical(Engine &e, int k, double R)
{
  double sum = 0.0, Rk = 1.0;
  for (int i = 0; i < k; ++i) {
    sum += static_cast<double>(e() - Engine::min()) * Rk;
    Rk *= R;
  }
  const double u = sum / Rk;
  // The sum can round up to 1. It is then replaced by the largest double below 1, so that u stays
  // in [0, 1) and log(1 - u) stays finite.
  return u >= 1.0 ? 1.0 - 0x1p-53 : u;
}

// Runs `check` with a reference engine of each kind, seeded like the library's.
template <typename Check>
void for_each_engine(unsigned long seed, Check check)
{
  {
    // The two numbers after the engine are the outputs per draw and the count of distinct outputs
    // R. Together they must supply at least 53 bits: two of 32 bits are enough, but 24-bit outputs
    // take three.
    std::mt19937 e(seed);
    check("mt19937", e, 2, 4294967296.0);
  }
  {
    std::ranlux24_base e(seed);
    check("ranlux24_base", e, 3, 16777216.0);
  }
  {
    std::ranlux48_base e(seed);
    check("ranlux48_base", e, 2, 281474976710656.0);
  }
  {
    std::ranlux24 e(seed);
    check("ranlux24", e, 3, 16777216.0);
  }
  {
    std::ranlux48 e(seed);
    check("ranlux48", e, 2, 281474976710656.0);
  }
  {
    std::knuth_b e(seed);
    // knuth_b's outputs start at 1, so R is 2147483646, one less than a range from 0 would give.
    check("knuth_b", e, 2, 2147483646.0);
  }
}

class Random : public ::testing::Test {
protected:
  // Clears the filter for repeated messages, so that an error line expected by a test is printed
  // even if the same line was the last one before.
  void SetUp() override { HLV::error(0); }
  void TearDown() override { HLV::rng_set("mt19937"); }
};

} // namespace

TEST_F(Random, AtLoadTheEngineIsMt19937WithSeed5489)
{
  // Fresh in this process only if no other test ran before; rng_set restarts it anyway.
  HLV::rng_set("mt19937");
  EXPECT_STREQ(HLV::rng_get(), "mt19937");
  EXPECT_EQ(HLV::rng_get_value(), 3499211612u);   // MT19937's first output for 5489
}

TEST_F(Random, TheTenThousandthOutputOfEveryEngineIsTheStandardOne)
{
  // The values the C++ standard gives for default-constructed engines.
  const uint64_t expected[] = {4123659995u, 7937952u,         61839128582725u,
                               9901578u,    249142670248501u, 1112339016u};
  for (int i = 0; i < 6; ++i) {
    HLV::rng_set(names[i]);
    EXPECT_STREQ(HLV::rng_get(), names[i]);
    uint64_t x = 0;
    for (int j = 0; j < 10000; ++j)
      x = HLV::rng_get_value();
    EXPECT_EQ(x, expected[i]) << names[i];
  }
}

TEST_F(Random, SeededSequencesMatchTheStandardEngines)
{
  // The seeds include 0, the default 19780503 and values beyond 32 bits, where the reduction of
  // the seed has to match too.
  for (unsigned long seed : {0ul, 1ul, 42ul, 19780503ul, 4294967297ul, 18446744073709551615ul}) {
    for_each_engine(seed, [&](const char *name, auto &ref, int, double) {
      HLV::rng_set(name);
      HLV::rng_set_seed(seed);
      for (int j = 0; j < 300; ++j)
        ASSERT_EQ(HLV::rng_get_value(), static_cast<uint64_t>(ref())) << name << " seed " << seed;
    });
  }
}

TEST_F(Random, OneValueSeedingRules)
{
  // mt19937 takes the seed modulo 2^32.
  HLV::rng_set_seed(4294967296ul + 7);
  const uint64_t a = HLV::rng_get_value();
  HLV::rng_set_seed(7);
  EXPECT_EQ(HLV::rng_get_value(), a);
  // The subtract-with-carry engines read 0 as their default seed 19780503.
  for (const char *name : {"ranlux24_base", "ranlux48_base", "ranlux24", "ranlux48"}) {
    HLV::rng_set(name);
    HLV::rng_set_seed(0);
    const uint64_t x = HLV::rng_get_value();
    HLV::rng_set_seed(19780503);
    EXPECT_EQ(HLV::rng_get_value(), x) << name;
  }
  // knuth_b takes the seed modulo 2147483647, 0 becoming 1.
  HLV::rng_set("knuth_b");
  HLV::rng_set_seed(0);
  const uint64_t k0 = HLV::rng_get_value();
  HLV::rng_set_seed(1);
  EXPECT_EQ(HLV::rng_get_value(), k0);
  // 2147483647 + 5 leaves 5 after the reduction, the seed used for comparison below.
  HLV::rng_set_seed(2147483647ul + 5);
  const uint64_t k5 = HLV::rng_get_value();
  HLV::rng_set_seed(5);
  EXPECT_EQ(HLV::rng_get_value(), k5);
}

TEST_F(Random, UniformDrawsFollowTheCanonicalConstruction)
{
  for_each_engine(2024, [&](const char *name, auto &ref, int k, double R) {
    HLV::rng_set(name);
    HLV::rng_set_seed(2024);
    for (int j = 0; j < 200; ++j) {
      const double u = canonical(ref, k, R);
      ASSERT_EQ(HLV::rng_uniform(-2.0, 5.0), -2.0 + 7.0 * u) << name;
      // Reversed bounds are not swapped: the draw starts at 5 and runs down by 7u. The reference
      // takes its second draw here, in step with the library.
      ASSERT_EQ(HLV::rng_uniform(5.0, -2.0), 5.0 + (-7.0) * canonical(ref, k, R)) << name;
    }
  });
}

TEST_F(Random, ExponentialAndPolarGaussianFromCanonicalDraws)
{
  for_each_engine(77, [&](const char *name, auto &ref, int k, double R) {
    HLV::rng_set(name);
    HLV::rng_set_seed(77);
    for (int j = 0; j < 100; ++j) {
      const double mean = j % 2 ? 3.5 : -1.25;
      const double lambda = 1.0 / mean;
      // The division by 1 / mean is deliberate: the rounded reciprocal can change the last bit
      // compared with multiplying by mean, and the check is exact. A negative mean gives negative
      // values.
      ASSERT_EQ(HLV::rng_exponential(mean), -std::log(1.0 - canonical(ref, k, R)) / lambda)
          << name;
      double x, y, r2;
      // Polar method: points outside the unit circle are rejected, and so is the origin, where
      // log(0) would appear. x has to be drawn before y.
      do {
        x = 2.0 * canonical(ref, k, R) - 1.0;
        y = 2.0 * canonical(ref, k, R) - 1.0;
        r2 = x * x + y * y;
      } while (r2 > 1.0 || r2 == 0.0);
      // Only y yields a value. Nothing is kept from x for the next call, so each Gaussian starts
      // with a fresh pair.
      ASSERT_EQ(HLV::rng_gaussian(2.5), y * std::sqrt(-2.0 * std::log(r2) / r2) * 2.5) << name;
    }
  });
}

TEST_F(Random, DegenerateDrawsDoNotAdvance)
{
  HLV::rng_set("ranlux24");
  HLV::rng_set_seed(17);
  std::ranlux24 ref(17);
  EXPECT_EQ(HLV::rng_uniform(3, 3), 3.0);
  EXPECT_EQ(HLV::rng_exponential(0), 0.0);
  EXPECT_EQ(HLV::rng_gaussian(0), 0.0);
  // ref has not been advanced, so equal outputs show that none of the three calls above consumed
  // any.
  EXPECT_EQ(HLV::rng_get_value(), ref());
}

TEST_F(Random, OutputsConsumedPerUniformDraw)
{
  HLV::rng_set("mt19937");
  std::mt19937 mt;
  HLV::rng_uniform(0, 1);
  mt.discard(2);
  EXPECT_EQ(HLV::rng_get_value(), mt());
  HLV::rng_set("ranlux24");
  std::ranlux24 rl;
  HLV::rng_uniform(0, 1);
  rl.discard(3);
  EXPECT_EQ(HLV::rng_get_value(), rl());
}

TEST_F(Random, NaNBoundsStillDraw)
{
  HLV::rng_set("mt19937");
  std::mt19937 mt;
  // NaN does not equal itself, so the shortcut for equal bounds does not apply and the draw takes
  // its two outputs.
  EXPECT_TRUE(std::isnan(HLV::rng_uniform(NAN, NAN)));
  mt.discard(2);
  EXPECT_EQ(HLV::rng_get_value(), mt());
}

TEST_F(Random, SelectingTheActiveEngineRestartsIt)
{
  HLV::rng_set("mt19937");
  HLV::rng_set_seed(99);
  HLV::rng_get_value();
  // Selecting the engine that is already active drops seed 99 and returns to the default sequence.
  HLV::rng_set("mt19937");
  EXPECT_EQ(HLV::rng_get_value(), 3499211612u);
}

TEST_F(Random, AnUnknownNameIsReportedAndChangesNothing)
{
  HLV::rng_set("knuth_b");
  HLV::rng_set_seed(3);
  std::knuth_b ref(3);
  testing::internal::CaptureStderr();
  // Names are compared with their case. After the refusal the engine keeps both its kind and its
  // position, as the first output for seed 3 shows.
  HLV::rng_set("MT19937");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: unknown random number generator 'MT19937'\n");
  EXPECT_STREQ(HLV::rng_get(), "knuth_b");
  EXPECT_EQ(HLV::rng_get_value(), ref());
}
