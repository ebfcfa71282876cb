#include "interpreter_lock.hh"

#include "core/Settings.hh"

#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::mutex gate_mutex;
std::condition_variable gate_passed;
std::atomic<bool> closed{false};
std::thread::id exiting_thread;   // set before `closed`, under gate_mutex
int taking = 0;                   // threads between the gate and the lock, under gate_mutex

bool interpreter_finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// A thread that the interpreter is ending: it asked for the lock after the finalisation
// began, and is being unwound; the lock is not its to let go.
bool being_ended() { return hlv_exit_has_begun() && interpreter_finalizing(); }

// Lets the calling thread on to take the lock, or keeps it for ever once the gate is closed.
void enter_gate()
{
  std::unique_lock<std::mutex> lock(gate_mutex);
  if (hlv_exit_has_begun()) {
    lock.unlock();
    hlv_wait_for_the_end();
  }
  ++taking;
}

void leave_gate()
{
  std::lock_guard<std::mutex> lock(gate_mutex);
  if (--taking == 0)
    gate_passed.notify_all();
}

// The atexit callback.  The threads already past the gate need the lock to get through it:
// it is given up until they have it.
PyObject *close_gate(PyObject *, PyObject *)
{
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    exiting_thread = std::this_thread::get_id();
    closed.store(true);
  }
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_passed.wait(lock, [] { return taking == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef close_gate_method = {"_close_gate_at_exit", close_gate, METH_NOARGS, nullptr};

} // namespace

HlvUnlocked::HlvUnlocked() : state(PyEval_SaveThread())
{
  ++HLV::calls_without_host_lock;
  if (hlv_exit_has_begun())
    hlv_wait_for_the_end();   // no run starts once the exit has begun
}

void HlvUnlocked::end()
{
  if (!released)
    return;
  enter_gate();
  released = false;
  PyEval_RestoreThread(static_cast<PyThreadState *>(state));
  leave_gate();
  --HLV::calls_without_host_lock;
}

HlvLocked::HlvLocked()
{
  const bool holds = PyGILState_Check() && !being_ended();
  if (!holds)
    enter_gate();
  state = PyGILState_Ensure();
  held = true;
  if (!holds)
    leave_gate();
}

void HlvLocked::end()
{
  if (!held)
    return;
  held = false;
  if (!being_ended())
    PyGILState_Release(static_cast<PyGILState_STATE>(state));
}

void hlv_close_gate_at_exit()
{
  PyObject *atexit = PyImport_ImportModule("atexit");
  PyObject *callback = atexit ? PyCFunction_New(&close_gate_method, nullptr) : nullptr;
  PyObject *registered = callback ? PyObject_CallMethod(atexit, "register", "O", callback) : nullptr;
  Py_XDECREF(registered);
  Py_XDECREF(callback);
  Py_XDECREF(atexit);
  PyErr_Clear();
}

bool hlv_exit_has_begun()
{
  return closed.load() && std::this_thread::get_id() != exiting_thread;
}

void hlv_wait_for_the_end()
{
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}
