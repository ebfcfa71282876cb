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


def _hlv_guard_attributes(classes):
    binding_names = ("this", "thisown", "_owner")

    def __setattr__(self, name, value):
        cls = type(self)
        if cls in classes and name not in binding_names:
            if not hasattr(cls, name):
                matches = _hlv_close_matches(cls, name)
                hint = "; did you mean %s?" % " or ".join("'%s'" % m for m in matches) if matches else ""
                raise AttributeError("'%s' object has no attribute '%s'%s" % (cls.__name__, name, hint))
            if not hasattr(getattr(cls, name), "__set__"):   # a method would be hidden, not set
                raise AttributeError("'%s' object attribute '%s' is read-only" % (cls.__name__, name))
        object.__setattr__(self, name, value)

    for cls in classes:
        cls.__setattr__ = __setattr__


# Bunches, beams and their particles keep the default: with this guard on them, threads
# growing a bunch or a beam while others read views into it crashed the interpreter in a
# few runs in a hundred of the thread stress script, and the cause is not yet understood.
_HLV_UNGUARDED = ("Bunch6d", "Bunch6dT", "Beam", "BeamT", "Particle", "ParticleT")
_hlv_guard_attributes(frozenset(
    c for c in list(globals().values())
    if isinstance(c, type) and c.__module__ == __name__ and isinstance(c.__dict__.get("thisown"), property)
    and c.__name__ not in _HLV_UNGUARDED))
%}
