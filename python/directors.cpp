#include "directors.hh"

#include "interpreter_lock.hh"

#include "core/ParallelFor.hh"
#include "element/Interruption.hh"

#include <pythread.h>

#include <atomic>

namespace {

// A Python error taken from the pending slot, normalised, its traceback attached, until
// it is raised or displayed (guarded by the interpreter lock).
struct KeptError {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;

  explicit operator bool() const { return type != nullptr; }
  // Takes the pending error; when one is kept already, the pending one is dropped.
  void keep_pending()
  {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (type || !t) {
      Py_XDECREF(t);
      Py_XDECREF(v);
      Py_XDECREF(tb);
      return;
    }
    PyErr_NormalizeException(&t, &v, &tb);
    type = t, value = v, traceback = tb;
  }
  // The kept error becomes the pending one (the references move with it).
  void raise()
  {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
  }
};

// What one thread's library call keeps until its wrapper raises or reports it: the run's
// own, so that Python threads tracking at once never see each other's.  The workers of
// the pool keep what their chunks raise in the state of the thread whose loop they run
// (parallel_for_detail::owner_word).
struct RunState {
  KeptError failure, interruption;
  // Whether an interruption is kept, for the checks made without the interpreter lock:
  // once a signal's exception is kept, every later check of the run answers yes, so a
  // layer that swallowed one answer (a search that skips failed trials) stops at the next
  // check.
  std::atomic<bool> interrupted{false};
};

RunState &this_run()
{
  void *&word = parallel_for_detail::owner_word();
  if (!word) {
    thread_local RunState own;
    word = &own;
  }
  return *static_cast<RunState *>(word);
}

// Python runs signal handlers on its main thread only.
unsigned long main_thread_ident = 0;

bool signal_arrived()
{
  if (hlv_exit_has_begun())
    hlv_wait_for_the_end();
  if (this_run().interrupted.load())
    return true;
  if (PyThread_get_thread_ident() != main_thread_ident)
    return false;
  const bool held = PyGILState_Check();
  PyGILState_STATE state = PyGILState_LOCKED;
  if (!held)
    state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  if (raised)
    hlv_keep_interruption();
  if (!held)
    PyGILState_Release(state);
  return raised;
}

} // namespace

void hlv_enter_call() { this_run(); }

void hlv_keep_override_failure(const char *what)
{
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_RuntimeError, what);
  this_run().failure.keep_pending();
}

void hlv_raise_override_failure(const char *what)
{
  if (KeptError &kept = this_run().failure)
    kept.raise();
  else if (!PyErr_Occurred())
    PyErr_SetString(PyExc_RuntimeError, what);
}

int &hlv_upcalls_on_this_thread()
{
  thread_local int upcalls = 0;
  return upcalls;
}

void hlv_report_override_failure()
{
  KeptError &kept = this_run().failure;
  if (!kept || hlv_upcalls_on_this_thread() > 0)
    return;
  // Displayed, not raised: PyErr_Print would end the process on SystemExit.
  PyObject *pending_type, *pending_value, *pending_traceback;
  PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
  kept.raise();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_Display(type, value, traceback);
  PyErr_Restore(pending_type, pending_value, pending_traceback);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

void hlv_install_interruption_check()
{
  main_thread_ident = PyThread_get_thread_ident();
  if (PyObject *threading = PyImport_ImportModule("threading")) {
    if (PyObject *main = PyObject_CallMethod(threading, "main_thread", nullptr)) {
      if (PyObject *ident = PyObject_GetAttrString(main, "ident")) {
        if (PyLong_Check(ident))
          main_thread_ident = PyLong_AsUnsignedLong(ident);
        Py_DECREF(ident);
      }
      Py_DECREF(main);
    }
    Py_DECREF(threading);
  }
  PyErr_Clear();
  HLV::set_interruption_check(&signal_arrived);
}

void hlv_keep_interruption()
{
  RunState &run = this_run();
  run.interruption.keep_pending();
  run.interrupted = bool(run.interruption);
}

bool hlv_interruption_kept() { return this_run().interrupted.load(); }

void hlv_raise_interruption()
{
  RunState &run = this_run();
  run.interrupted = false;
  if (run.interruption)
    run.interruption.raise();
  else if (!PyErr_Occurred())
    PyErr_SetNone(PyExc_KeyboardInterrupt);
}
