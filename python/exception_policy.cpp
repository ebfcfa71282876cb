#include "exception_policy.hh"

#include "core/Settings.hh"

#include <exception>
#include <new>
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
  Py_DECREF(value);
}

} // namespace

void set_python_error_from_current_exception()
{
  if (PyErr_Occurred())
    return;
  try {
    throw;
  } catch (HLV::EXCEPTION e) {
    PyErr_SetString(PyExc_RuntimeError,
                    e == HLV::EXCEPTION_NUMERICAL
                      ? "the computation stopped on a numerical or parameter failure"
                      : "the computation stopped on invalid input");
  } catch (const std::bad_alloc &) {
    PyErr_SetString(PyExc_MemoryError, "out of memory");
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
