/*
 * Turns the C++ exception being handled into a pending Python error, and puts the name of the call
 * into memory errors that are already pending. The first job rethrows the exception and sorts it
 * by C++ type; the second takes the pending error apart and sets a new one in its place. Both
 * leave their result only in the interpreter's error indicator, so the caller must still return
 * its own failure value.
 */
#include "exception_policy.hh"

#include "core/Settings.hh"
#include "core/ShapeError.hh"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace {

// Library texts need not be valid UTF-8: undecodable bytes survive as surrogate escapes.
void set_error_text(PyObject *type, const std::string &text)
{
  PyObject *value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                         "surrogateescape");
  if (!value)
    return;  // the decoding error (memory) stands
  PyErr_SetObject(type, value);
  // The error indicator holds its own reference by now.
  Py_DECREF(value);
}

void set_out_of_memory(const char *call)
{
  if (call)
    PyErr_Format(PyExc_MemoryError, "out of memory in method '%s'", call);
  else
    PyErr_SetString(PyExc_MemoryError, "out of memory");
}

} // namespace

void set_python_error_from_current_exception(const char *call)
{
  if (PyErr_Occurred())
    return;
  try {
    // Handlers are tried in order: bad_alloc and length_error must stay ahead of std::exception,
    // their base, or they would end as RuntimeError.
    throw;
  } catch (HLV::EXCEPTION e) {
    PyErr_SetString(PyExc_RuntimeError,
                    e == HLV::EXCEPTION_NUMERICAL
                      ? "the computation stopped on a numerical or parameter failure"
                      : "the computation stopped on invalid input");
  } catch (const ShapeError &e) {
    // An array of the wrong shape is a wrong value, whichever call it was handed to.
    set_error_text(PyExc_ValueError, e.what());
  } catch (const std::bad_alloc &) {
    set_out_of_memory(call);
  } catch (const std::length_error &) {
    // A size beyond what a container can hold: storage that cannot exist.
    set_out_of_memory(call);
  } catch (const std::exception &e) {
    set_error_text(PyExc_RuntimeError, e.what());
  } catch (const char *text) {
    set_error_text(PyExc_RuntimeError, text ? text : "unknown C++ exception");
  } catch (const std::string &text) {
    set_error_text(PyExc_RuntimeError, text);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

void name_the_call_in_memory_error(const char *call)
{
  if (!PyErr_ExceptionMatches(PyExc_MemoryError))
    return;
  PyObject *type, *value, *traceback;
  // Fetching also clears the indicator, so PyObject_Str below does not run with an error pending.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject *text = value ? PyObject_Str(value) : nullptr;
  // A null text means there was no value or its str() failed; PyErr_Format then replaces whatever
  // error that left.
  const bool plain = !text || PyUnicode_GetLength(text) == 0 ||
                     PyUnicode_CompareWithASCIIString(text, "out of memory") == 0;
  if (plain)
    PyErr_Format(PyExc_MemoryError, "out of memory in method '%s'", call);
  else
    PyErr_Format(PyExc_MemoryError, "out of memory in method '%s': %U", call, text);
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}
