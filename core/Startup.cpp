#include "core/Startup.hh"
#include "core/FFTW.hh"
#include "core/Settings.hh"
#include "core/UpdateCheck.hh"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fftw3.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_version.h>

namespace HLV::startup {

UpdateChecker update_checker = check_for_updates;
EngineFactory default_SC_engine_factory = nullptr;

std::optional<int> read_thread_count(const char *text)
{
  if (!text)
    return std::nullopt;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
    return std::nullopt;
  return static_cast<int>(v);
}

void apply_thread_count(const char *text)
{
  const std::optional<int> v = read_thread_count(text);
  if (v && *v > 0 && static_cast<size_t>(*v) < number_of_threads)
    number_of_threads = static_cast<size_t>(*v);
}

std::string banner()
{
  std::string text = "\nHalvetra, version " + version + "\n\n";
  text += "Halvetra was compiled with GSL-" GSL_VERSION " and ";
  text += fftw_version;
  text += '\n';
  return text;
}

} // namespace HLV::startup

void init_halvetra(const std::string &host_language)
{
  using namespace HLV;
  // 1. Thread count: can only lower the hardware count.
  startup::apply_thread_count(std::getenv("HALVETRA_NUMBER_OF_THREADS"));
  // 2. Banner, in one piece; flushed at once, so that it comes before anything the host
  //    writes to standard output through its own buffers.
  if (!std::getenv("HALVETRA_NOSPLASH") && !std::getenv("HALVETRA_NO_SPLASH")) {
    std::puts(startup::banner().c_str());
    std::fflush(stdout);
  }
  // 3 and 5. FFTW: threads, thread-safe planner and the exit hook, once per process.
  fftw_initialise();
  // 4. The default space-charge engine; the one held before, if any, is released.
  SC_engine = startup::default_SC_engine_factory ? startup::default_SC_engine_factory() : nullptr;
  // 6. GSL reports failures through return codes only, never by aborting the process.
  gsl_set_error_handler_off();
  // 7. The update check, unless HALVETRA_NO_UPDATE_CHECK is exactly "1".
  const char *no_check = std::getenv("HALVETRA_NO_UPDATE_CHECK");
  if (no_check && std::strcmp(no_check, "1") == 0)
    return;
  if (startup::update_checker)
    startup::update_checker(false, 2, host_language);
}
