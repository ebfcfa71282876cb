// Errors at the boundary: no C++ exception reaches the interpreter, and refused arguments
// raise TypeError with the texts of the binding ("in method 'Frame_get_nx', argument 1 of
// type 'Frame const *'", "invalid null reference in method ...").  And the interpreter
// lock: every wrapper keeps it for the whole call unless its method is named with
// HLV_RELEASES_GIL.
%{
#include "directors.hh"
#include "element/Interruption.hh"
#include "exception_policy.hh"

#include <cxxabi.h>
#include <stdexcept>
%}

// The one error handler of every wrapper.  BEFORE runs first, once the arguments are
// converted; then the call.  CATCHES are extra catch clauses tried before the general
// one, which raises the exception policy's error naming the wrapper; for instance
//   %exception Lattice::operator[] HLV_GUARDED(, catch (const std::out_of_range &e) { ... })
// A run interrupted from outside (Ctrl-C) raises the interruption, KeyboardInterrupt.
// A Python override (a director, 150_user.i) that raised during the call: when its
// exception reaches the wrapper, the override's own Python error is raised; when the
// library ended its work on it and returned (a tracking run interrupted), the error is
// printed with its traceback and the result returned (python/directors.hh).
%define HLV_GUARDED(BEFORE, CATCHES)
{
  try {
    hlv_enter_call();
    BEFORE
    $action
  } catch (abi::__forced_unwind &) {
    throw;   // the interpreter is ending this thread at exit
  } catch (Swig::DirectorException &e) {
    hlv_raise_override_failure(e.what());
    SWIG_fail;
  } catch (const TrackingInterrupted &) {
    hlv_report_override_failure();
    hlv_raise_interruption();
    SWIG_fail;
  } CATCHES catch (...) {
    hlv_report_override_failure();
    set_python_error_from_current_exception("$symname");
    SWIG_fail;
  }
  hlv_report_override_failure();
  if (hlv_interruption_kept()) {
    hlv_raise_interruption();
    SWIG_fail;
  }
}
%enddef
%exception HLV_GUARDED(,)
%init %{
  hlv_install_interruption_check();
  hlv_close_gate_at_exit();
%}

// A wrong value (std::invalid_argument) is a ValueError carrying the library's text.
%define HLV_INVALID_ARGUMENT_IS_VALUE_ERROR
catch (const std::invalid_argument &e) { SWIG_exception_fail(SWIG_ValueError, e.what()); }
%enddef

// SWIG's own blocks of the interpreter lock (around the calls that give it up, in
// directors and in the release of Python objects) are the library's, which keep threads
// out of an interpreter that is exiting (python/interpreter_lock.hh).
%begin %{
#define SWIG_PYTHON_NO_USE_GIL
#include "interpreter_lock.hh"
#define SWIG_PYTHON_THREAD_BEGIN_BLOCK HlvLocked _swig_thread_block
#define SWIG_PYTHON_THREAD_END_BLOCK _swig_thread_block.end()
#define SWIG_PYTHON_THREAD_BEGIN_ALLOW HlvUnlocked _swig_thread_allow
#define SWIG_PYTHON_THREAD_END_ALLOW _swig_thread_allow.end()
%}

// The interpreter lock.  The module is built with SWIG's thread support (so that calls
// into Python from other threads can take the lock), but no wrapper gives the lock up by
// default: Python threads then never run inside one object at once.  A tracking call
// that works on its own copy of what it reads (or locks it) gives the lock up while it
// runs, and is named once, before its declaration:
//   HLV_RELEASES_GIL(Lattice::track)
// The lock is taken back before any error handler runs.
%nothread;
%define HLV_RELEASES_GIL(METHOD)
%feature("nothread", "0") METHOD;
%enddef

// The generic reference and value conversions, as the standard ones but with TypeError
// for None (their standard definitions precede the module's own convention).
%typemap(in, noblock=1) SWIGTYPE & (void *argp = 0, int res = 0), const SWIGTYPE & (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) { %argument_nullref("$type", $symname, $argnum); }
  $1 = %reinterpret_cast(argp, $ltype);
}
%typemap(freearg) const SWIGTYPE & ""

%typemap(in) SWIGTYPE (void *argp, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $&descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    %argument_nullref("$type", $symname, $argnum);
  } else {
    $1 = *(%reinterpret_cast(argp, $&ltype));
  }
}
