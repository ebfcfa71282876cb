// Bunches: Bunch6d (particles at a common position S) and Bunch6dT (particles at a common
// time t).  Both are values owned by their proxies, or views into a beam.  As Python
// sequences they hand out their particles as views that keep the bunch alive.
%{
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"

#include <stdexcept>

static Particle &hlv_element_at(Bunch6d &b, size_t k) { return b.get_particle(k); }
static ParticleT &hlv_element_at(Bunch6dT &b, size_t k) { return b.get_particle(k); }

// A proxy of an element stored inside a container: it never owns the element, and it
// keeps the container's proxy alive for as long as it lives.
static PyObject *hlv_element_view(void *element, swig_type_info *type, PyObject *owner)
{
  PyObject *view = SWIG_NewPointerObj(element, type, 0);
  if (view && PyObject_SetAttrString(view, "_owner", owner) < 0) {
    Py_DECREF(view);
    return nullptr;
  }
  return view;
}

// A view of element i of the container, or the out-of-range error.  Negative indices
// are not counted from the end.
template <typename Container, typename Index>
static PyObject *hlv_element_view_at(Container &c, Index i, const char *message, swig_type_info *type,
                                     PyObject *owner)
{
  if (!(i >= 0 && static_cast<unsigned long long>(i) < c.size()))
    throw std::out_of_range(message);
  return hlv_element_view(&hlv_element_at(c, static_cast<size_t>(i)), type, owner);
}

// An iterator over a new list of views of the elements the container holds now.
template <typename Container>
static PyObject *hlv_element_views(Container &c, swig_type_info *type, PyObject *owner)
{
  const size_t n = c.size();
  PyObject *list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list)
    return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject *view = hlv_element_view(&hlv_element_at(c, i), type, owner);
    if (!view) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), view);
  }
  PyObject *iterator = PyObject_GetIter(list);
  Py_DECREF(list);
  return iterator;
}
%}

// INTERIM: until the module-wide exception policy lands, no C++ exception may leave a wrapper.
%exception {
  try {
    $action
  } catch (const std::exception &e) {
    SWIG_exception_fail(SWIG_RuntimeError, e.what());
  } catch (...) {
    SWIG_exception_fail(SWIG_RuntimeError, "unknown C++ exception");
  }
}

// A force matrix that does not fit the bunch is a wrong value: ValueError, bunch unchanged.
%define HLV_FORCE_SHAPE_CHECKED(METHOD)
%exception METHOD {
  try {
    $action
  } catch (const std::invalid_argument &e) {
    SWIG_exception_fail(SWIG_ValueError, e.what());
  } catch (const std::exception &e) {
    SWIG_exception_fail(SWIG_RuntimeError, e.what());
  }
}
%enddef

// The wrapper's own Python object of self, for results that point into it (taken once
// the arguments are unpacked).
%typemap(in, numinputs=0, noblock=1) PyObject *self_proxy ""
%typemap(check, noblock=1) PyObject *self_proxy { $1 = swig_obj[0]; }

// A missing object (None as self) is refused like a wrong type, never dereferenced.
%define HLV_NONNULL_SELF(CLASS)
%typemap(in, noblock=1) CLASS *self (void *argp = 0, int res = 0),
                        CLASS const *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, 0);
  if (!SWIG_IsOK(res) || !argp) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%enddef

// len(), indexing and iteration over the elements of a container (hlv_element_at).  The
// views are made while the interpreter lock is held.
%define HLV_SEQUENCE(CLASS, ELEMENT, MESSAGE)
HLV_NONNULL_SELF(CLASS)
%feature("nothread") CLASS::__getitem__;
%feature("nothread") CLASS::__iter__;
%extend CLASS {
  int __len__() { return static_cast<int>($self->size()); }
  PyObject *__getitem__(int i, PyObject *self_proxy)
  {
    return hlv_element_view_at(*$self, i, MESSAGE, SWIGTYPE_p_##ELEMENT, self_proxy);
  }
  PyObject *__iter__(PyObject *self_proxy)
  {
    return hlv_element_views(*$self, SWIGTYPE_p_##ELEMENT, self_proxy);
  }
}
%enddef

%define HLV_BUNCH(CLASS, PARTICLE)
HLV_SEQUENCE(CLASS, PARTICLE, "error: index out of range")
HLV_FORCE_SHAPE_CHECKED(CLASS::kick)
HLV_FORCE_SHAPE_CHECKED(CLASS::apply_force)
// The particle vector and the removal of lost particles belong to the tracking code.
%ignore CLASS::get_particles;
%ignore CLASS::remove_lost_particles;
%ignore CLASS::append(const std::vector<PARTICLE> &);
// get_particle gives a view, as indexing does; an index beyond the size is refused.
%ignore CLASS::get_particle(size_t);
%ignore CLASS::get_particle(size_t) const;
%feature("nothread") CLASS::get_particle;
%extend CLASS {
  PyObject *get_particle(size_t i, PyObject *self_proxy)
  {
    return hlv_element_view_at(*$self, i, "error: index out of range", SWIGTYPE_p_##PARTICLE, self_proxy);
  }
}
%enddef

HLV_BUNCH(Bunch6d, Particle)
HLV_BUNCH(Bunch6dT, ParticleT)

%include "beam/Bunch6d.hh"
%include "beam/Bunch6dT.hh"
