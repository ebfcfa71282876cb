// Texts from Python: file names, formats, engine names.  A str crosses as its UTF-8 bytes.
// Since the library reads a char const * only up to its first NUL, a str holding a NUL
// character is refused with ValueError "embedded null character", as Python's open()
// refuses it (b.save("x.dat\0.evil") would otherwise write x.dat and report success); a
// str that UTF-8 cannot hold (a lone surrogate) raises Python's UnicodeEncodeError, which
// says so.  Anything else, None included, raises the argument TypeError.  Texts taken as
// std::string keep their NUL characters, except file names.
%{
#include <cstring>
#include <string>

// 1 with the bytes of `obj` in `out`; 0, no error set, when `obj` is no str; -1 with the
// Python error set when the str cannot be used.
static int hlv_text_argument(PyObject *obj, std::string &out)
{
  if (!PyUnicode_Check(obj))
    return 0;
  Py_ssize_t n = 0;
  const char *text = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!text)
    return -1;
  if (std::memchr(text, 0, static_cast<size_t>(n))) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return -1;
  }
  out.assign(text, static_cast<size_t>(n));
  return 1;
}
%}

%typemap(in, noblock=1) char const * (std::string temp, int res = 0) {
  res = hlv_text_argument($input, temp);
  if (res < 0) SWIG_fail;
  if (res == 0) { %argument_fail(SWIG_TypeError, "$type", $symname, $argnum); }
  $1 = const_cast< char * >(temp.c_str());
}
%typemap(freearg) char const * ""

// A file name taken as std::string: None is the null reference, as for every reference.
// Every str passes the trial, so that an unusable one is reported as such.
%typemap(in, noblock=1) const std::string &filename (std::string temp, int res = 0) {
  if ($input == Py_None) { %argument_nullref("$type", $symname, $argnum); }
  res = hlv_text_argument($input, temp);
  if (res < 0) SWIG_fail;
  if (res == 0) { %argument_fail(SWIG_TypeError, "$type", $symname, $argnum); }
  $1 = &temp;
}
%typemap(freearg) const std::string &filename ""
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING, noblock=1) const std::string &filename {
  $1 = PyUnicode_Check($input) || $input == Py_None ? 1 : 0;
}
