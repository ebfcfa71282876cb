/*
 * Pins the unit constants to exact doubles, checks the global settings as they stand at load, and
 * drives the setter for the thread count. The constants are compared with EXPECT_EQ, without
 * tolerance, so a change in how one is computed shows up even in the last bit. The thread tests
 * write to a process-wide variable, which their fixture saves and restores, because the load-time
 * test reads the same variable and may run in the same process.
 */
#include "core/Constants.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"

#include <gtest/gtest.h>
#include <thread>
#include <type_traits>

TEST(Constants, ExactValues)
{
  EXPECT_EQ(HLV::clight, 299792458.0);
  EXPECT_EQ(HLV::electronmass, 0.51099895);
  EXPECT_EQ(HLV::protonmass, 938.2720813);
  EXPECT_EQ(HLV::muonmass, 105.6583745);
  EXPECT_EQ(HLV::muonlifetime, 658638.3641485437);
  volatile double lifetime_us = 2.1969811;   // computed at run time, in double arithmetic
  EXPECT_EQ(HLV::muonlifetime, lifetime_us * HLV::us);
  EXPECT_EQ(HLV::fs, 0.000299792458);
  EXPECT_EQ(HLV::ps, 0.299792458);
  EXPECT_EQ(HLV::ns, 299.792458);
  EXPECT_EQ(HLV::us, 299792.458);
  EXPECT_EQ(HLV::ms, 299792458.0);
  EXPECT_EQ(HLV::s, 299792458000.0);
  EXPECT_EQ(HLV::C, 6.241509074460763e+18);
  EXPECT_EQ(HLV::mC, 6241509074460763.0);
  EXPECT_EQ(HLV::uC, 6241509074460.763);
  EXPECT_EQ(HLV::nC, 6241509074.460763);
  EXPECT_EQ(HLV::pC, 6241509.0744607635);
  EXPECT_EQ(HLV::electron_anomalous_magnetic_moment, 0.00115965218062);
  EXPECT_EQ(HLV::muon_anomalous_magnetic_moment, 0.00116592059);
  EXPECT_EQ(HLV::proton_anomalous_magnetic_moment, 1.792854734463);
}

TEST(Constants, NanocoulombIsADivisionNotAProduct)
{
  // Volatile makes the arithmetic happen at run time. 1e9 is exact in a double but 1e-9 is not, so
  // the product rounds differently from the quotient.
  volatile double c = HLV::C;
  EXPECT_NE(HLV::nC, c * 1e-9);
  EXPECT_EQ(HLV::nC, c / 1e9);
}

TEST(Constants, AreAddressable)
{
  const double *p = &HLV::clight;
  EXPECT_EQ(*p, 299792458.0);
}

TEST(Settings, StateAtLoad)
{
  EXPECT_EQ(HLV::version, "2.7.0");
  EXPECT_FALSE(HLV::quiet);
  EXPECT_GE(HLV::max_number_of_threads, 1u);
  const unsigned hw = std::thread::hardware_concurrency();
  // The standard lets hardware_concurrency() return 0 when the count is unknown; then only the
  // lower bound of 1 is checked.
  if (hw > 0) {
    EXPECT_EQ(HLV::max_number_of_threads, hw);
  }
  EXPECT_EQ(HLV::number_of_threads, HLV::max_number_of_threads);
  EXPECT_FALSE(HLV::SC_engine);
}

TEST(Settings, ExceptionIsAn32BitEnumThrownByValue)
{
  static_assert(std::is_enum_v<HLV::EXCEPTION>);
  static_assert(std::is_same_v<std::underlying_type_t<HLV::EXCEPTION>, int32_t>);
  EXPECT_EQ(static_cast<int>(HLV::EXCEPTION_NUMERICAL), 0);
  EXPECT_EQ(static_cast<int>(HLV::EXCEPTION_INVALID), 1);
  try {
    throw HLV::EXCEPTION_INVALID;
  } catch (const HLV::EXCEPTION &e) {
    EXPECT_EQ(e, HLV::EXCEPTION_INVALID);
  }
}

class SetNumberOfThreads : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved = HLV::number_of_threads;
    HLV::error(0);
  }
  void TearDown() override { HLV::number_of_threads = saved; }
  size_t saved = 0;
};

TEST_F(SetNumberOfThreads, BelowOneIsRefusedWithAnErrorLine)
{
  // Starting from 1 fixes both the value that must survive the refusal and the "stays 1" in the
  // message.
  HLV::number_of_threads = 1;
  for (long long n : {0LL, -3LL}) {
    // Called before the capture starts, so the captured text comes from the setter alone.
    HLV::error(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(HLV::set_number_of_threads(n), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: the number of threads must be at least 1 (it stays 1)\n");
    EXPECT_EQ(HLV::number_of_threads, 1u);
  }
}

TEST_F(SetNumberOfThreads, AboveTheHardwareCountIsClampedWithAWarning)
{
  testing::internal::CaptureStderr();
  // With 8 hardware threads this asks for 13 and must get 8, both returned and stored.
  EXPECT_EQ(HLV::set_number_of_threads(static_cast<long long>(HLV::max_number_of_threads) + 5),
            HLV::max_number_of_threads);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: the number of threads is limited to " +
                std::to_string(HLV::max_number_of_threads) +
                ", the number of hardware threads\n");
  EXPECT_EQ(HLV::number_of_threads, HLV::max_number_of_threads);
}

TEST_F(SetNumberOfThreads, AValidCountIsStoredSilently)
{
  testing::internal::CaptureStderr();
  EXPECT_EQ(HLV::set_number_of_threads(1), 1u);
  // The maximum itself is still valid: clamping and its warning start one above it.
  EXPECT_EQ(HLV::set_number_of_threads(static_cast<long long>(HLV::max_number_of_threads)),
            HLV::max_number_of_threads);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
