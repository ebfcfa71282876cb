#include "directors.hh"

#include "element/Interruption.hh"

#include <pythread.h>

namespace {

// The kept failure, normalised, its traceback attached (guarded by the interpreter lock).
PyObject *kept_type = nullptr, *kept_value = nullptr, *kept_traceback = nullptr;
// The kept interruption, likewise.
PyObject *interruption_type = nullptr, *interruption_value = nullptr, *interruption_traceback = nullptr;

// Python runs signal handlers on its main thread only.
unsigned long main_thread_ident = 0;

bool signal_arrived()
{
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

void hlv_keep_override_failure(const char *what)
{
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_RuntimeError, what);
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (kept_type) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  kept_type = type;
  kept_value = value;
  kept_traceback = traceback;
}

void hlv_raise_override_failure(const char *what)
{
  if (kept_type) {
    PyErr_Restore(kept_type, kept_value, kept_traceback);
    kept_type = kept_value = kept_traceback = nullptr;
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_RuntimeError, what);
  }
}

int &hlv_upcalls_on_this_thread()
{
  thread_local int upcalls = 0;
  return upcalls;
}

void hlv_report_override_failure()
{
  if (!kept_type || hlv_upcalls_on_this_thread() > 0)
    return;
  PyObject *type = kept_type, *value = kept_value, *traceback = kept_traceback;
  kept_type = kept_value = kept_traceback = nullptr;
  // Displayed, not raised: PyErr_Print would end the process on SystemExit.
  PyObject *pending_type, *pending_value, *pending_traceback;
  PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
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
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (interruption_type || !type) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  interruption_type = type;
  interruption_value = value;
  interruption_traceback = traceback;
}

void hlv_raise_interruption()
{
  if (interruption_type) {
    PyErr_Restore(interruption_type, interruption_value, interruption_traceback);
    interruption_type = interruption_value = interruption_traceback = nullptr;
  } else if (!PyErr_Occurred()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  }
}
