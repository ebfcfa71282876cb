/*
 * Exercises the start-up through init_halvetra and its helpers, then FFTW's set-up and release.
 * The start-up reads environment variables and changes process-wide state: the thread count, the
 * update checker, GSL's error handler and the space-charge engine. The Startup fixture therefore
 * puts the variables, count and checker back after each test, while tests that touch the handler,
 * the engine or its factory undo that themselves. The exit-hook tests run in child processes,
 * because releasing FFTW or exiting would disturb the tests that follow.
 */
#include "core/FFTW.hh"
#include "core/Settings.hh"
#include "core/Startup.hh"
#include "spacecharge/SpaceCharge_PIC.hh"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <fftw3.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_log.h>
#include <gsl/gsl_version.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const char *const start_up_variables[] = {"HALVETRA_NUMBER_OF_THREADS", "HALVETRA_NOSPLASH",
                                          "HALVETRA_NO_SPLASH", "HALVETRA_NO_UPDATE_CHECK"};

struct Call {
  bool quiet;
  int timeout;
  std::string host_language;
};
std::vector<Call> update_checks;

// Records its arguments instead of contacting a server, so a test can count the calls and inspect
// what the start-up passed on.
bool fake_update_check(bool quiet, int timeout, const std::string &host_language)
{
  update_checks.push_back({quiet, timeout, host_language});
  return false;
}

void set(const char *name, std::optional<std::string> value)
{
  // An empty string sets the variable while nullopt removes it; the start-up treats these
  // differently for the splash variables.
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// Every test starts with none of the start-up's variables set, a thread count of 8 and
// a stand-in for the update check; everything is put back afterwards.
class Startup : public ::testing::Test {
protected:
  void SetUp() override
  {
    for (const char *name : start_up_variables) {
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. A
      // variable that was not set gets no map entry, and TearDown reads that absence as "unset it
      // again".
      if (const char *v = std::getenv(name))
        saved_env[name] = v;
      unsetenv(name);
    }
    saved_threads = HLV::number_of_threads;
    // A fixed count makes the results independent of the machine: 3 is a reduction and 16 is not,
    // however many cores there are.
    HLV::number_of_threads = 8;
    saved_checker = HLV::startup::update_checker;
    HLV::startup::update_checker = fake_update_check;
    update_checks.clear();
  }
  void TearDown() override
  {
    for (const char *name : start_up_variables) {
      auto it = saved_env.find(name);
      set(name, it == saved_env.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
    HLV::number_of_threads = saved_threads;
    HLV::startup::update_checker = saved_checker;
  }
  // Runs the start-up without a banner and without an update check.
  void quiet_init()
  {
    setenv("HALVETRA_NOSPLASH", "1", 1);
    setenv("HALVETRA_NO_UPDATE_CHECK", "1", 1);
    init_halvetra("python");
  }

  std::map<std::string, std::string> saved_env;
  size_t saved_threads = 0;
  HLV::startup::UpdateChecker saved_checker = nullptr;
};

} // namespace

// Leading blanks are skipped, a sign is accepted and text after the digits is ignored. Zero and
// negative values are still numbers here; it is apply_thread_count that leaves the count alone for
// them.
TEST(ReadThreadCount, AsTheStandardStringToIntConversion)
{
  using HLV::startup::read_thread_count;
  EXPECT_EQ(read_thread_count("3"), 3);
  EXPECT_EQ(read_thread_count(" 2"), 2);
  EXPECT_EQ(read_thread_count("\t 7 threads"), 7);
  EXPECT_EQ(read_thread_count("2abc"), 2);
  EXPECT_EQ(read_thread_count("+4"), 4);
  EXPECT_EQ(read_thread_count("-2"), -2);
  EXPECT_EQ(read_thread_count("0"), 0);
  EXPECT_EQ(read_thread_count("2147483647"), 2147483647);
  // No number, or one outside a 32-bit int: ignored (never ends the process).
  EXPECT_EQ(read_thread_count(nullptr), std::nullopt);
  EXPECT_EQ(read_thread_count(""), std::nullopt);
  EXPECT_EQ(read_thread_count("abc"), std::nullopt);
  EXPECT_EQ(read_thread_count(" -"), std::nullopt);
  EXPECT_EQ(read_thread_count("2147483648"), std::nullopt);
  EXPECT_EQ(read_thread_count("-99999999999999999999"), std::nullopt);
}

TEST_F(Startup, TheVariableCanOnlyLowerTheCount)
{
  // None of these lowers the count of 8: "8" equals it, "16" is above it, "0" and "-2" are below
  // 1, and the rest give no usable int.
  for (const char *text : {"8", "16", "0", "-2", "abc", "", "99999999999"}) {
    HLV::number_of_threads = 8;
    HLV::startup::apply_thread_count(text);
    EXPECT_EQ(HLV::number_of_threads, 8u) << text;
  }
  for (auto [text, n] : {std::pair{"3", 3u}, {" 2", 2u}, {"2 threads", 2u}, {"7", 7u}, {"1", 1u}}) {
    // Reset on each pass, or the 2 from the second text would hide the effect of "7".
    HLV::number_of_threads = 8;
    HLV::startup::apply_thread_count(text);
    EXPECT_EQ(HLV::number_of_threads, n) << text;
  }
}

TEST_F(Startup, AppliesHalvetraNumberOfThreads)
{
  setenv("HALVETRA_NUMBER_OF_THREADS", "3", 1);
  quiet_init();
  EXPECT_EQ(HLV::number_of_threads, 3u);
  setenv("HALVETRA_NUMBER_OF_THREADS", "5", 1);   // not below the current 3
  quiet_init();
  EXPECT_EQ(HLV::number_of_threads, 3u);
}

TEST_F(Startup, TheBannerLines)
{
  // GSL_VERSION is a string literal joined at compile time, whereas fftw_version is an array read
  // from the linked library.
  const std::string expected = std::string("\nHalvetra, version 2.7.0\n\n") +
                               "Halvetra was compiled with GSL-" GSL_VERSION " and " +
                               fftw_version + "\n";
  EXPECT_EQ(HLV::startup::banner(), expected);
  setenv("HALVETRA_NO_UPDATE_CHECK", "1", 1);
  CaptureStdout();
  init_halvetra("python");
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out, expected + "\n");   // puts adds the last, empty line
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("\nHalvetra, version 2.7.0\n\nHalvetra was compiled with GSL-2.", 0), 0u);
}

TEST_F(Startup, EitherSplashVariableWithAnyValueSuppressesTheBanner)
{
  setenv("HALVETRA_NO_UPDATE_CHECK", "1", 1);
  // Presence alone decides: an empty value, "0" and "no" suppress the banner just as "1" does.
  for (auto [name, value] : {std::pair{"HALVETRA_NOSPLASH", ""}, {"HALVETRA_NO_SPLASH", "0"},
                             {"HALVETRA_NOSPLASH", "1"}, {"HALVETRA_NO_SPLASH", "no"}}) {
    setenv(name, value, 1);
    CaptureStdout();
    init_halvetra("python");
    EXPECT_EQ(GetCapturedStdout(), "") << name << "=" << value;
    // Cleared so that the next pass depends on its own variable only.
    unsetenv(name);
  }
}

TEST_F(Startup, TheUpdateCheckIsSkippedOnlyForExactlyOne)
{
  setenv("HALVETRA_NOSPLASH", "", 1);
  setenv("HALVETRA_NO_UPDATE_CHECK", "1", 1);
  init_halvetra("python");
  EXPECT_TRUE(update_checks.empty());
  // The comparison is with the whole text "1": padded or longer forms such as "1 ", "01" and "11"
  // still let the check run, as does an unset variable.
  const std::optional<std::string> values[] = {std::nullopt, "", "0", "01", "yes", "true",
                                               "11", "1 ", " 1"};
  for (const auto &value : values) {
    update_checks.clear();
    set("HALVETRA_NO_UPDATE_CHECK", value);
    init_halvetra("python");
    ASSERT_EQ(update_checks.size(), 1u) << value.value_or("(unset)");
    EXPECT_FALSE(update_checks[0].quiet);
    EXPECT_EQ(update_checks[0].timeout, 2);
    EXPECT_EQ(update_checks[0].host_language, "python");
  }
  update_checks.clear();
  unsetenv("HALVETRA_NO_UPDATE_CHECK");
  init_halvetra("octave");
  ASSERT_EQ(update_checks.size(), 1u);
  EXPECT_EQ(update_checks[0].host_language, "octave");
}

namespace {
int gsl_handler_calls = 0;
void counting_handler(const char *, const char *, int, int) { ++gsl_handler_calls; }
} // namespace

TEST_F(Startup, SwitchesGslsAbortHandlerOff)
{
  // Replaces GSL's default handler, which aborts the process, so that a handler left switched on
  // would show as a count instead of ending the test run.
  gsl_error_handler_t *previous = gsl_set_error_handler(counting_handler);
  gsl_handler_calls = 0;
  quiet_init();
  gsl_sf_result r;
  EXPECT_EQ(gsl_sf_log_e(-1.0, &r), GSL_EDOM);   // reported by the return code only
  EXPECT_EQ(gsl_handler_calls, 0);
  gsl_set_error_handler(previous);
}

TEST_F(Startup, ReplacesTheEngineHeldBefore)
{
  // A stand-in engine: an owner whose lifetime shows whether the variable let go of it.
  auto owner = std::make_shared<int>(1);
  // The aliasing constructor shares ownership with the int but stores a null pointer. The
  // reference count can thus be watched without a real engine, and the pointer must not be
  // dereferenced.
  HLV::SC_engine = std::shared_ptr<SpaceCharge>(owner, nullptr);
  EXPECT_EQ(owner.use_count(), 2);
  quiet_init();
  EXPECT_EQ(owner.use_count(), 1);
  // The default: a free-space particle-in-cell engine on a 32 x 32 x 32 mesh.
  const auto *engine = dynamic_cast<const SpaceCharge_PIC<GreensFunction::IntegratedCoulomb> *>(HLV::SC_engine.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->get_Nx(), 32u);
  EXPECT_EQ(engine->get_Ny(), 32u);
  EXPECT_EQ(engine->get_Nz(), 32u);
  EXPECT_EQ(engine->get_velocity_slices(), 1u);
  // NaN compares unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(engine->get_mirror()(0, 0)));
  // Drops the engine so that it does not outlive this test in the global.
  HLV::SC_engine.reset();
}

TEST_F(Startup, WithoutAFactoryTheEngineHeldBeforeIsReleasedAndNoneInstalled)
{
  auto owner = std::make_shared<int>(1);
  HLV::SC_engine = std::shared_ptr<SpaceCharge>(owner, nullptr);
  const HLV::startup::EngineFactory saved = HLV::startup::default_SC_engine_factory;
  // With no factory there is nothing to install, but the old engine must still be let go: its
  // count falls from 2 to 1.
  HLV::startup::default_SC_engine_factory = nullptr;
  quiet_init();
  HLV::startup::default_SC_engine_factory = saved;
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_FALSE(HLV::SC_engine);
}

TEST(FFTW, ThreadedPlansWorkAfterTheInitialiser)
{
  EXPECT_TRUE(HLV::fftw_initialise());
  EXPECT_TRUE(HLV::fftw_initialise());   // once per process; later calls are harmless
  const int n = 64;
  double *in = fftw_alloc_real(n);
  // A real transform of n samples has n/2 + 1 complex outputs, here 33.
  fftw_complex *out = fftw_alloc_complex(n / 2 + 1);
  // The setting applies to plans made after it, so it stands between the initialiser and the
  // planning call.
  fftw_plan_with_nthreads(2);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  ASSERT_NE(plan, nullptr);
  for (int i = 0; i < n; ++i)
    in[i] = std::cos(2 * M_PI * 5 * i / n);
  fftw_execute(plan);
  // The input holds five whole periods and FFTW does not normalise, so bin 5 gets 64/2 = 32 and
  // its neighbours 0.
  EXPECT_NEAR(out[5][0], n / 2.0, 1e-9);
  EXPECT_NEAR(out[4][0], 0.0, 1e-9);
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  // Plans made later in this process go back to one thread.
  fftw_plan_with_nthreads(1);
}

namespace {

// An engine-like owner of an FFTW plan, held through HLV::SC_engine.
struct PlanHolder {
  HLV::FFTWPlanOwner owner;
  double *in = fftw_alloc_real(16);
  fftw_complex *out = fftw_alloc_complex(9);
  fftw_plan plan = fftw_plan_dft_r2c_1d(16, in, out, FFTW_ESTIMATE);
  ~PlanHolder()
  {
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
    std::fprintf(stderr, "plan destroyed\n");
  }
};

// Shares ownership of the holder with a null engine pointer: dropping the last such reference
// destroys the plan, though nothing can be called through it.
std::shared_ptr<SpaceCharge> as_engine(const std::shared_ptr<PlanHolder> &p)
{
  return std::shared_ptr<SpaceCharge>(p, nullptr);
}

} // namespace

TEST(FFTWExitHookDeathTest, ReleasesTheDefaultEngineBeforeFFTWsCleanUp)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text also fixes the order: the plan's message must precede the report that FFTW
  // was cleaned up. _Exit skips the exit handlers, so only the explicit release is seen.
  EXPECT_EXIT(
      {
        HLV::SC_engine = as_engine(std::make_shared<PlanHolder>());
        const bool cleaned = HLV::fftw_release();   // what the exit hook does
        std::fprintf(stderr, "cleaned=%d alive=%zu engine=%d\n", cleaned,
                     HLV::FFTWPlanOwner::alive(), HLV::SC_engine ? 1 : 0);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "plan destroyed\ncleaned=1 alive=0 engine=0");
}

TEST(FFTWExitHookDeathTest, SkipsFFTWsCleanUpWhilePlansLive)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The local reference keeps the plan alive after the global lets go, so the clean-up is skipped
  // and one owner remains. Cleaning up FFTW here would invalidate a plan that is executed right
  // afterwards.
  EXPECT_EXIT(
      {
        auto kept = std::make_shared<PlanHolder>();   // held elsewhere too (a proxy, say)
        HLV::SC_engine = as_engine(kept);
        const bool cleaned = HLV::fftw_release();
        fftw_execute(kept->plan);                     // the plan is still usable
        std::fprintf(stderr, "cleaned=%d alive=%zu\n", cleaned, HLV::FFTWPlanOwner::alive());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "cleaned=0 alive=1");
}

TEST(FFTWExitHookDeathTest, TheHookRunsAtExit)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unlike _Exit in the two tests above, std::exit runs the registered exit handlers.
  EXPECT_EXIT(
      {
        HLV::SC_engine = as_engine(std::make_shared<PlanHolder>());
        std::exit(0);   // the hook registered by fftw_initialise releases the engine
      },
      ::testing::ExitedWithCode(0), "plan destroyed");
}
