// The runtime core in Python: the library's start-up, the module constant
// HALVETRA_VERSION, the module variables of cvar and the module functions of the random
// engine.  The relativistic module functions are in 011_runtime_kinematics.i.
%{
#include "core/Constants.hh"
#include "core/ParallelFor.hh"
#include "core/Random.hh"
#include "core/Settings.hh"
#include "core/Startup.hh"
#include "spacecharge/DefaultEngine.hh"

#include <climits>
#include <exception>
%}

%include <std_string.i>
%include <std_shared_ptr.i>

// ---------------------------------------------------------------------------------------
// Module constant.  HALVETRA_VERSION (the Python package's version) and cvar.version (the
// library's built-in version, HLV::version) are two different texts.
%constant const char *HALVETRA_VERSION = "2.6.4a0";

// ---------------------------------------------------------------------------------------
// Start-up.  SWIG appends %init blocks in order, so this runs after Halvetra.i's numpy
// import and before the variables below are linked into cvar.  Nothing thrown by the
// start-up reaches the interpreter: the import fails with ImportError instead.
%init %{
  // A thread holding the interpreter lock never waits for a parallel loop: the loop
  // running may be a tracking run whose workers wait for that lock (Python overrides).
  parallel_for_detail::may_wait_for_running_loop = [] { return PyGILState_Check() == 0; };
  try {
    // The engines are above the start-up's folder: it makes the default one through the
    // factory set here.
    HLV::use_default_SC_engine();
    init_halvetra("python");
  } catch (const std::exception &e) {
    PyErr_Format(PyExc_ImportError, "Halvetra's start-up failed: %s", e.what());
    return NULL;
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "Halvetra's start-up failed");
    return NULL;
  }
%}

// ---------------------------------------------------------------------------------------
// Module variables, linked into cvar in their documented order.

// number_of_threads: the value must be an int from 0 to 2^64 - 1 (TypeError or
// OverflowError "in variable 'HLV::number_of_threads' of type 'size_t'" otherwise).  It
// then goes through HLV::set_number_of_threads: 0 is refused with an error line and
// leaves the count unchanged; a count above max_number_of_threads is clamped to it with
// a warning line.
%typemap(varin, fragment=SWIG_AsVal_frag(size_t)) size_t number_of_threads {
  size_t value = 0;
  int res = SWIG_AsVal_size_t($input, &value);
  if (!SWIG_IsOK(res)) {
    %variable_fail(res, "size_t", "HLV::number_of_threads");
  }
  HLV::set_number_of_threads(value > (size_t)LLONG_MAX ? LLONG_MAX : (long long)value);
}

// SC_engine: the default space-charge engine, held by shared pointer (after start-up a
// free-space particle-in-cell engine on a 32 x 32 x 32 mesh; None empties it).  The class
// SpaceCharge and its engines are wrapped in 700_spacecharge.i; reading the variable gives
// a proxy of the engine's own class that shares it (the conversion of 100_element.i).
%shared_ptr(SpaceCharge)
%typemap(varout, noblock=1) std::shared_ptr< SpaceCharge > SC_engine {
  $result = hlv_result_classes< SpaceCharge >::to_pyobject($1);
}

namespace HLV {
%immutable;
extern const std::string version;
extern const size_t max_number_of_threads;
%mutable;
extern size_t number_of_threads;
extern std::shared_ptr<SpaceCharge> SC_engine;
%immutable;
extern const double clight;
extern const double muonmass;
extern const double protonmass;
extern const double electronmass;
extern const double muonlifetime;
extern const double s;
extern const double ms;
extern const double us;
extern const double ns;
extern const double ps;
extern const double fs;
extern const double C;
extern const double mC;
extern const double uC;
extern const double nC;
extern const double pC;
extern const double electron_anomalous_magnetic_moment;
extern const double proton_anomalous_magnetic_moment;
extern const double muon_anomalous_magnetic_moment;
%mutable;
}

// ---------------------------------------------------------------------------------------
// Module functions of the random engine: rng_set selects an engine by name
// (an unknown name prints "error: unknown random number generator '<name>'" and changes
// nothing), rng_get names the active engine, rng_set_seed seeds it.
namespace HLV {
void rng_set(const char *engine_name);
const char *rng_get();
void rng_set_seed(unsigned long seed);
}
