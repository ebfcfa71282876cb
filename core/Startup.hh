#pragma once
// The library's start-up.  The Python module's initialisation calls
// init_halvetra("python") once per import, after numpy's array interface is imported and
// before the module variables are linked into cvar.
#include <memory>
#include <optional>
#include <string>

class SpaceCharge;

// Applies HALVETRA_NUMBER_OF_THREADS, prints the banner (unless HALVETRA_NOSPLASH or
// HALVETRA_NO_SPLASH is present), prepares FFTW (threads, thread-safe planner, exit hook)
// and GSL (abort handler off), installs the default space-charge engine (made by
// HLV::startup::default_SC_engine_factory; none without one) and, unless
// HALVETRA_NO_UPDATE_CHECK is exactly "1", runs the update check with a time-out of 2 s.
// `host_language` only selects the wording of the update hint.
void init_halvetra(const std::string &host_language);

namespace HLV::startup {

// The number at the start of `text` as the standard string-to-int conversion reads it
// (leading white space, an optional sign, digits; the rest ignored).  Empty when there is
// no text, no digits, or the number lies outside the range of a 32-bit int: such values
// are ignored like the other unusable ones, so the start-up never fails on them.
std::optional<int> read_thread_count(const char *text);

// Lowers HLV::number_of_threads to the number in `text` when 0 < number < the current
// count; otherwise changes nothing, silently.
void apply_thread_count(const char *text);

// The banner as printed by puts (which adds one more line break at its end).
std::string banner();

// Makes the space-charge engine that the start-up installs in HLV::SC_engine (FFTW is
// prepared before it is called).  The engines live above this folder: their own code
// provides the factory (spacecharge/DefaultEngine.hh), and whoever starts the library
// (the Python module, the C++ test main) sets it before calling init_halvetra.  Null:
// the start-up leaves HLV::SC_engine empty.
using EngineFactory = std::shared_ptr<SpaceCharge> (*)();
extern EngineFactory default_SC_engine_factory;

// The update check that init_halvetra runs; HLV::check_for_updates unless a test puts
// a stand-in here.
using UpdateChecker = bool (*)(bool quiet, int timeout, const std::string &host_language);
extern UpdateChecker update_checker;

} // namespace HLV::startup
