// The Python module Halvetra.  Each family of classes has its own interface file under
// wrappers/; they are included in the order of their numeric prefixes, so that what a
// file relies on (a base class, a typemap) is declared before it:
//   001-009  conventions every family relies on: errors and the interpreter lock
//            (001_errors.i), object lifetime and views (002_lifetime.i), numpy arrays
//            (003_arrays.i), texts and file names (004_texts.i)
//   010-019  runtime core and placements
//   020-099  particles, bunches, beams, phase space, distributions, the generator
//   100-199  elements, fields, effects, transport tables, visitors, user classes
//   200-299  lattices;  300 and up: magnets and devices
//
// Overloads: declaration order is the contract.  The overloads of a name are declared in
// the interface file (or in the header it includes) in the order in which the overload
// message lists its prototypes; SWIG tries them in its own order (objects before numbers,
// numbers before texts and arrays).  A file that needs another trial order changes it with
// a typecheck typemap of its own, and says why.
//
// The interpreter lock: every call from Python holds it from start to end, so that two
// Python threads never run inside one object at once.  Only tracking calls give it up,
// each named with HLV_RELEASES_GIL(Class::method) (001_errors.i) before its declaration,
// and the field over points where Python overrides may be called (100_element.i); while
// such a call runs without the lock, what it reads must be its own copy or locked.
%define HLV_MODULE_DOCSTRING
"Halvetra: tracking of charged-particle beams through accelerator beam lines.

Bunches of macro-particles (Bunch6d at a common position S, Bunch6dT at a common time t)
and trains of them (Beam, BeamT) are tracked along S through a Lattice of elements
(drifts, magnets, RF structures, field maps, user elements), or in time through a Volume,
with space charge and other collective effects.  Units: lengths and S in m, positions in
mm, slopes in mrad, times in mm/c, momenta in MeV/c, energies in MeV, fields in V/m and T.
help() of a class or method gives its signatures and units; get_phase_space,
get_bunch_info and get_transport_table list their %-tokens.  Module-wide settings
(number_of_threads, SC_engine) are attributes of cvar."
%enddef
%module(directors="1", docstring=HLV_MODULE_DOCSTRING) Halvetra

// help(): every signature with its parameters' names and types (overloads one per line),
// then what the header's comments say of it, units included (docstrings.i is collected
// from the headers at build time).  Documentation only: the methods take no keywords.
%feature("autodoc", "1");
%include "docstrings.i"

%{
#define SWIG_FILE_WITH_INIT
#define HALVETRA_NUMPY_IMPORT
#include "numpy_api.hh"
%}

// numpy's array interface is imported once; without it the module cannot exchange arrays,
// so the import fails with ImportError naming numpy's reason (never by ending the process).
%init %{
  if (_import_array() < 0) {
    PyObject *type = 0, *value = 0, *traceback = 0;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *reason = value ? PyObject_Str(value) : 0;
    if (reason)
      PyErr_Format(PyExc_ImportError, "numpy's array interface could not be imported: %U", reason);
    else
      PyErr_SetString(PyExc_ImportError, "numpy's array interface could not be imported");
    Py_XDECREF(reason);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return NULL;
  }
%}

// None where an object is required is a wrong argument like any other: TypeError, not
// ValueError.  The standard typemaps expand this when they are defined, so it precedes
// every typemap that checks for a null reference (the generic ones are redefined in
// wrappers/001_errors.i).
#undef %argument_nullref
#define %argument_nullref(type, name, argn) SWIG_exception_fail(SWIG_TypeError, %argnullref_fmt(type, name, argn))
#undef %variable_nullref
#define %variable_nullref(type, name) SWIG_exception_fail(SWIG_TypeError, %varnullref_fmt(type, name))

%include <std_string.i>
%include <stdint.i>
%include <std_shared_ptr.i>

%include "all_wrappers.i"

// A misspelt option (`twiss.betx = 10`, `volume.dt = 1`) would otherwise become a new
// attribute of the proxy that nothing reads, and the run would go on with the old value.
// An instance of a library class itself takes only what its class defines (fields and
// properties) and what the binding sets on it (`this`, `thisown`, `_owner` of views); an
// unknown name raises AttributeError naming the close matches.  Instances of a script's
// own subclasses (of UserElement, say) keep every attribute they set.
//
// The guard is C code, so that setting an attribute runs no Python code when the name is
// allowed: the binding sets `this` on every proxy it makes, views of a bunch's particles
// included, and Python code there would let the interpreter hand the lock to another
// thread half-way through the call -- one that may grow the bunch and free the storage
// the view is being made into.  Only the message of a refusal is made in Python.
%{
#include <unordered_set>

static std::unordered_set<PyTypeObject *> hlv_guarded_classes;
static PyObject *hlv_refusal_message;   // (class, name) -> the AttributeError's message

static bool hlv_is_binding_name(PyObject *name)
{
  for (const char *allowed : {"this", "thisown", "_owner"})
    if (PyUnicode_CompareWithASCIIString(name, allowed) == 0)
      return true;
  return false;
}

// __setattr__ of the guarded classes: (self, name, value).
static PyObject *hlv_guarded_setattr(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "__setattr__ expected 2 arguments, got %zd", nargs);
    return NULL;
  }
  PyObject *name = args[0], *value = args[1];
  PyTypeObject *cls = Py_TYPE(self);
  if (PyUnicode_Check(name) && hlv_guarded_classes.count(cls) && !hlv_is_binding_name(name)) {
    PyObject *attribute = PyObject_GetAttr(reinterpret_cast<PyObject *>(cls), name);
    // A method would be hidden, not set: only what takes a value (a field, a property).
    const bool defined = attribute != NULL, settable = defined && Py_TYPE(attribute)->tp_descr_set;
    Py_XDECREF(attribute);
    if (!settable) {
      PyErr_Clear();
      PyObject *message = PyObject_CallFunctionObjArgs(hlv_refusal_message, reinterpret_cast<PyObject *>(cls),
                                                       name, defined ? Py_True : Py_False, NULL);
      if (message)
        PyErr_SetObject(PyExc_AttributeError, message);
      Py_XDECREF(message);
      return NULL;
    }
  }
  if (PyObject_GenericSetAttr(self, name, value) < 0)
    return NULL;
  Py_RETURN_NONE;
}

static PyMethodDef hlv_guarded_setattr_method = {
  "__setattr__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(hlv_guarded_setattr)),
  METH_FASTCALL, "Sets an attribute the class defines; refuses a name it does not."};

// _hlv_guard_attributes(classes, refusal_message): the guard goes on each of the classes.
static PyObject *hlv_guard_attributes(PyObject *, PyObject *args)
{
  PyObject *classes, *message;
  if (!PyArg_ParseTuple(args, "OO:_hlv_guard_attributes", &classes, &message))
    return NULL;
  PyObject *setattr = PyDescr_NewMethod(&PyBaseObject_Type, &hlv_guarded_setattr_method);
  PyObject *iterator = setattr ? PyObject_GetIter(classes) : NULL;
  PyObject *cls = NULL;
  bool ok = iterator != NULL;
  while (ok && (cls = PyIter_Next(iterator))) {
    ok = PyType_Check(cls) && PyObject_SetAttrString(cls, "__setattr__", setattr) == 0;
    if (ok) {
      try {
        hlv_guarded_classes.insert(reinterpret_cast<PyTypeObject *>(cls));
      } catch (...) {
        ok = false;
        PyErr_NoMemory();
      }
    } else if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_TypeError, "_hlv_guard_attributes takes classes");
    }
    Py_DECREF(cls);
  }
  Py_XDECREF(iterator);
  Py_XDECREF(setattr);
  if (!ok || PyErr_Occurred())
    return NULL;
  Py_INCREF(message);
  Py_XSETREF(hlv_refusal_message, message);
  Py_RETURN_NONE;
}
%}
%native(_hlv_guard_attributes) hlv_guard_attributes;

%pythoncode %{
def _hlv_close_matches(cls, name):
    import difflib
    public = sorted(n for n in dir(cls) if not n.startswith("_"))
    settable = [n for n in public if isinstance(getattr(cls, n, None), property)]
    # A name without its unit suffix ("dt" for "dt_mm"), or in another case, is the
    # likeliest slip.
    prefixed = [n for n in settable if n.lower() == name.lower() or n.startswith(name + "_")]
    return prefixed or difflib.get_close_matches(name, settable, n=3, cutoff=0.5) or \
        difflib.get_close_matches(name, public, n=3, cutoff=0.6)


def _hlv_refusal_message(cls, name, defined):
    if defined:
        return "'%s' object attribute '%s' is read-only" % (cls.__name__, name)
    matches = _hlv_close_matches(cls, name)
    hint = "; did you mean %s?" % " or ".join("'%s'" % m for m in matches) if matches else ""
    return "'%s' object has no attribute '%s'%s" % (cls.__name__, name, hint)


_Halvetra._hlv_guard_attributes(
    [c for c in list(globals().values())
     if isinstance(c, type) and c.__module__ == __name__ and isinstance(c.__dict__.get("thisown"), property)],
    _hlv_refusal_message)
%}
