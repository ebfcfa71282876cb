// Bunches: Bunch6d (particles at a common position S) and Bunch6dT (particles at a common
// time t).  Both are values owned by their proxies, or views into a beam.  As Python
// sequences they hand out their particles as views that keep the bunch alive.
%{
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"

#include <stdexcept>

static Particle &hlv_element_at(Bunch6d &b, size_t k) { return b.get_particle(k); }
static ParticleT &hlv_element_at(Bunch6dT &b, size_t k) { return b.get_particle(k); }

// Element i of a container, or the out-of-range error.  Negative indices are not
// counted from the end.
template <typename Container, typename Index>
static auto &hlv_checked_element(Container &c, Index i, const char *message)
{
  if (!(i >= 0 && static_cast<unsigned long long>(i) < c.size()))
    throw std::out_of_range(message);
  return hlv_element_at(c, static_cast<size_t>(i));
}

// An iterator over a new list of views of the elements the container holds now.
template <typename Container>
static PyObject *hlv_element_views(Container &c, swig_type_info *type, PyObject *owner)
{
  HlvNoCollection no_collection;
  const size_t n = c.size();
  PyObject *views = hlv_views_into(&c);
  PyObject *list = views ? PyList_New(static_cast<Py_ssize_t>(n)) : nullptr;
  for (size_t i = 0; list && i < n; ++i) {
    PyObject *view = hlv_new_view(&hlv_element_at(c, i), type, owner, views);
    if (view)
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), view);
    else
      Py_CLEAR(list);
  }
  Py_XDECREF(views);
  PyObject *iterator = list ? PyObject_GetIter(list) : nullptr;
  Py_XDECREF(list);
  return iterator;
}
%}

// len(), indexing and iteration over the elements of a container (hlv_element_at); the
// elements are handed out as views that keep the container alive.
%define HLV_SEQUENCE(CLASS, ELEMENT, MESSAGE)
HLV_VIEW_INTO_SELF(ELEMENT, __getitem__)
%typemap(out, noblock=1) CLASS &__iter__ {
  $result = hlv_element_views(*$1, $descriptor(ELEMENT *), swig_obj[0]);
  if (!$result) SWIG_fail;
}
%extend CLASS {
  int __len__() { return static_cast<int>($self->size()); }
  ELEMENT &__getitem__(int i) { return hlv_checked_element(*$self, i, MESSAGE); }
  CLASS &__iter__() { return *$self; }
}
%enddef

%define HLV_BUNCH(CLASS, PARTICLE)
HLV_SEQUENCE(CLASS, PARTICLE, "error: index out of range")
HLV_MOVES_ELEMENTS(CLASS::resize)
HLV_MOVES_ELEMENTS(CLASS::clear)
// A matrix too narrow to append is a wrong value too.
%exception CLASS::append HLV_GUARDED(HLV_VIEWS_FOLLOW_MOVES, HLV_INVALID_ARGUMENT_IS_VALUE_ERROR)
HLV_MOVES_ELEMENTS(CLASS::set_phase_space)
HLV_MOVES_ELEMENTS(CLASS::load)
// A force matrix that does not fit the bunch is a wrong value: ValueError, bunch unchanged.
%exception CLASS::kick HLV_GUARDED(, HLV_INVALID_ARGUMENT_IS_VALUE_ERROR)
%exception CLASS::apply_force HLV_GUARDED(, HLV_INVALID_ARGUMENT_IS_VALUE_ERROR)
// So is a drift over a length or time that is not finite.
%exception CLASS::drift HLV_GUARDED(, HLV_INVALID_ARGUMENT_IS_VALUE_ERROR)
// The particle vector and the removal of lost particles belong to the tracking code.
%ignore CLASS::get_particles;
%ignore CLASS::remove_lost_particles;
%ignore CLASS::append(std::span<const PARTICLE>);
%ignore CLASS::append(std::initializer_list<PARTICLE>);
// get_particle gives a view, as indexing does, and refuses an index beyond the size (the
// library leaves that check to its callers).  Both forms are listed in the overload
// message; Python cannot tell them apart, so one wrapper (SWIG's warning 512) serves both.
HLV_VIEW_INTO_SELF(PARTICLE, get_particle)
%exception CLASS::get_particle HLV_GUARDED(hlv_checked_element(*arg1, arg2, "error: index out of range");,)
%enddef

HLV_BUNCH(Bunch6d, Particle)
HLV_BUNCH(Bunch6dT, ParticleT)
// A bunch from a matrix reads a contiguous float64 array's rows in place rather than
// copying them into a matrix first: the argument named `rows` converts into the MatrixRows
// that the action hands to the MatrixRows form (the matrix stays empty unless the array
// had to be converted).  The Python side sees the MatrixNd forms.
%typemap(in, noblock=1) MatrixNd const &rows (MatrixNd copy, MatrixRows in_place) {
  if (!matrix_rows_from_pyobject($input, in_place, copy)) HLV_CONVERSION_FAILED
  $1 = &copy;
}
%ignore Bunch6d::Bunch6d(const MatrixRows &, double);
%ignore Bunch6d::Bunch6d(const MatrixRows &);
%ignore Bunch6dT::Bunch6dT(const MatrixRows &);
%feature("action") Bunch6d::Bunch6d(const MatrixNd &, double) "result = new Bunch6d(in_place1, arg2);"
%feature("action") Bunch6d::Bunch6d(const MatrixNd &) "result = new Bunch6d(in_place1);"
%feature("action") Bunch6dT::Bunch6dT(const MatrixNd &) "result = new Bunch6dT(in_place1);"

%include "beam/Bunch6d.hh"
%include "beam/Bunch6dT.hh"
