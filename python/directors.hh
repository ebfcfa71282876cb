#pragma once
// Failures of Python overrides (the directors of UserElement, UserField, UserEffect and
// UserVisitor).  An override that raises, on whatever thread, hands its Python error here
// with the interpreter lock held and throws; the error waits for the wrapper that started
// the library call, kept with that call: Python threads tracking at once never see each
// other's errors (an override on a worker of the thread pool keeps its error with the
// call whose loop it runs).  That wrapper raises it again when the director's exception reached
// it (the script sees its own exception), or prints it with its traceback when the
// library ended its work on it and returned a result (an interrupted tracking run: the
// beam tracked so far).  So no Python error is ever left pending on a worker thread or
// behind a result.  Only the first failure is kept: the later ones follow from it.
//
// A wrapper called from inside an override (its Python code calling the library) leaves
// the kept error to the outermost one: it may belong to the run that called the override.
//
// All four are called with the interpreter lock held, but for the upcall count.
#include "numpy_api.hh"

// At the start of every wrapper: gives this thread's calls their own kept errors before
// any loop of the call hands work to the pool.
void hlv_enter_call();

// Takes the pending Python error (or, with none pending, a RuntimeError with `what`) and
// keeps it unless one is kept already; no error is pending afterwards.
void hlv_keep_override_failure(const char *what);
// The kept error becomes the pending one; with none kept and none pending, a
// RuntimeError with `what`.
void hlv_raise_override_failure(const char *what);
// Outside any upcall of this thread: the kept error, if any, is printed with its traceback
// to sys.stderr and dropped.
void hlv_report_override_failure();
// The upcalls running on this thread (a director counts its own while it holds the lock).
int &hlv_upcalls_on_this_thread();

// Interruptions (Ctrl-C).  While a run has given up the interpreter lock, Python's own
// handler only marks the signal; the library asks hlv_signal_arrived between elements and
// steps, which runs the pending handlers on the main thread.  The exception a handler
// raised (KeyboardInterrupt), or one that stopped a Python override, is kept until the
// wrapper that started the run raises it; like a failure, it belongs to that run alone,
// and only that run's checks answer yes while it is kept.  Once the interpreter's exit has
// begun, a run's check does not return (python/interpreter_lock.hh).
void hlv_install_interruption_check();
// Takes the pending Python error as the interruption, unless one is kept already.
void hlv_keep_interruption();
// Whether an interruption is kept: a call that ends normally after one (a layer of the
// library swallowed it) raises it all the same.
bool hlv_interruption_kept();
// The kept interruption becomes the pending error; with none, KeyboardInterrupt.
void hlv_raise_interruption();
