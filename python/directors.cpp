#include "directors.hh"

namespace {

// The kept failure, normalised, its traceback attached (guarded by the interpreter lock).
PyObject *kept_type = nullptr, *kept_value = nullptr, *kept_traceback = nullptr;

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
