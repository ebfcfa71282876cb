// Errors at the boundary: no C++ exception reaches the interpreter, and refused arguments
// raise TypeError with the texts of the binding ("in method 'Frame_get_nx', argument 1 of
// type 'Frame const *'", "invalid null reference in method ...").
%{
#include "exception_policy.hh"
%}

// Every wrapper, after the code BEFORE (run with the interpreter lock, once the arguments
// are converted).  The interpreter lock, released around the call by -threads, is taken
// back before a handler runs.
%define HLV_GUARDED(BEFORE)
{
  BEFORE
  try {
    $action
  } catch (Swig::DirectorException &) {
    // A Python override failed inside the call; its own exception is pending.
    SWIG_fail;
  } catch (...) {
    set_python_error_from_current_exception();
    SWIG_fail;
  }
}
%enddef
%exception HLV_GUARDED()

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

// A text argument is never missing: None is refused like any other non-text.
%typemap(check, noblock=1) char const *, char * {
  if (!$1) { %argument_fail(SWIG_TypeError, "$type", $symname, $argnum); }
}
