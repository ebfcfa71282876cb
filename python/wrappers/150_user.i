// Python subclasses of the user classes: UserElement (tracks whole bunches), UserField
// (gives the field at a point), UserEffect (a collective effect's forces) and UserVisitor
// (walks a beam line).  A script's subclass gets a director, a C++ object that forwards
// the overridable operations to the Python methods of the same names:
//   UserElement  track(bunch), btrack(bunch), get_length(), get_width(), get_height(),
//                set_width(w), set_height(h)
//   UserField    get_field(x, y, z, t) -> (E, B), get_length(), set_length(L), and the
//                width and height as for UserElement
//   UserEffect   compute_force(bunch, S_mm, dS_mm) and compute_force(bunchT, dt_mm) ->
//                forces (N x 3) or (forces, bunch of new particles)
//   UserVisitor  visit(element), each element as its own Python class
// An operation the subclass leaves out runs the library's own (through the flat method
// of the user class, which calls the base operation when `self` is the director's own
// object).
//
// Threads: an upcall takes the interpreter lock for its whole length, on whatever thread;
// a library call made inside an override runs its parallel loops inline.  The loops over
// a UserField subclass's particles or points run on one thread (runs_script_code): the
// upcalls would only queue for the lock.  Errors: an override that raises ends the library call; see
// HLV_GUARDED (001_errors.i) and python/directors.hh.  A result of the wrong shape or
// type is reported at once on the error stream, with the Python error's text, and
// counts as no result.
//
// Lifetime: the script's object owns its director; a copy of a director (a clone placed
// in a lattice, an effect attached to an element) holds its own reference to the same
// Python object, and an element stored by reference holds one too (100_element.i).
%{
#include "core/Messages.hh"
#include "element/UserCodeFailure.hh"
#include "element/UserElement.hh"
#include "element/UserField.hh"
#include "matter/UserEffect.hh"

#include <string>

// The interpreter lock of a director's upcall (SWIG's block), counted as an upcall of this
// thread for as long as it lasts.
class HlvUpcall : public HlvLocked {
public:
  HlvUpcall() { ++hlv_upcalls_on_this_thread(); }
  ~HlvUpcall() { --hlv_upcalls_on_this_thread(); }
  HlvUpcall(const HlvUpcall &) = delete;
  HlvUpcall &operator=(const HlvUpcall &) = delete;
};
#undef SWIG_PYTHON_THREAD_BEGIN_BLOCK
#define SWIG_PYTHON_THREAD_BEGIN_BLOCK HlvUpcall _swig_thread_block

// What a failed upcall throws: a director exception to the binding, a failure of the
// script's code to the library (which lets it end a tracking run as it is).
class HlvOverrideFailure : public Swig::DirectorMethodException, public UserCodeFailure {
public:
  explicit HlvOverrideFailure(const char *what) : Swig::DirectorMethodException(what) {}
};

// With the override's Python error pending (the director exception then sets none).  A
// KeyboardInterrupt in the override interrupts the run, as Ctrl-C between elements does.
[[noreturn]] static void hlv_override_failed(const char *what)
{
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    hlv_keep_interruption();
    throw TrackingInterrupted();
  }
  HlvOverrideFailure failure(what);
  hlv_keep_override_failure(failure.what());
  throw failure;
}

// A result of the wrong shape or type: the Python error's text on the error stream, then
// cleared.
static void hlv_report_bad_result()
{
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *text = value ? PyObject_Str(value) : NULL;
  const char *utf8 = text ? PyUnicode_AsUTF8(text) : NULL;
  HLV::error() << (utf8 ? utf8 : "an override returned a result that cannot be used") << '\n';
  PyErr_Clear();
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// An object lent to an override for the length of the call (the bunch being tracked):
// afterwards no proxy looks into it.  A proxy that the script kept, and the views into it
// (its particles), take copies; a proxy nobody kept is simply let go.
class HlvLent {
public:
  HlvLent() = default;
  HlvLent(const HlvLent &) = delete;
  HlvLent &operator=(const HlvLent &) = delete;
  void watch(PyObject *p, void *o)
  {
    proxy = p;
    object = o;
  }
  ~HlvLent()
  {
    if (!proxy)
      return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    SwigPyObject *sobj = SWIG_Python_GetSwigThis(proxy);
    if (sobj && Py_REFCNT(proxy) == 1)
      sobj->ptr = 0;
    if (!hlv_detach_views(object))
      PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }

private:
  PyObject *proxy = nullptr;
  void *object = nullptr;
};

// A copy of a director: tied to the same Python object, with a reference of its own (the
// original is not disowned, so no cycle runs through the script's object).
template <typename Director>
class HlvDirectorCopy : public Director {
public:
  using Director::Director;
  HlvDirectorCopy(const HlvDirectorCopy &other) : Director(other)
  {
    SWIG_PYTHON_THREAD_BEGIN_BLOCK;
    // The copied base keeps the original's flag: exactly one new reference either way.
    this->swig_incref();
    this->swig_disown();
  }
};

// Results of get_field: (E, B), each three values; anything else is reported and gives
// zero fields.
static Element::Field hlv_field_from_pyobject(PyObject *result)
{
  Element::Field field(StaticVector<3>(0.0, 0.0, 0.0), StaticVector<3>(0.0, 0.0, 0.0));
  const bool pair = (PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 2) ||
                    (PyList_Check(result) && PyList_GET_SIZE(result) == 2);
  if (!pair) {
    HLV::error() << "Return value must be a tuple (Numpy array, Numpy array).\n";
    return field;
  }
  PyArrayObject *E = NULL, *B = NULL;
  PyObject *items[2] = {PySequence_GetItem(result, 0), PySequence_GetItem(result, 1)};
  PyArrayObject **arrays[2] = {&E, &B};
  for (int i = 0; i < 2; ++i)
    if (items[i])
      *arrays[i] = reinterpret_cast<PyArrayObject *>(
        PyArray_FromAny(items[i], PyArray_DescrFromType(NPY_DOUBLE), 1, 1, NPY_ARRAY_IN_ARRAY, NULL));
  if (E && B && PyArray_SIZE(E) == 3 && PyArray_SIZE(B) == 3) {
    for (int k = 0; k < 3; ++k) {
      field.first[k] = static_cast<const double *>(PyArray_DATA(E))[k];
      field.second[k] = static_cast<const double *>(PyArray_DATA(B))[k];
    }
  } else {
    if (E && B)
      PyErr_SetString(PyExc_ValueError, "Both field vectors must contain exactly 3 elements.");
    hlv_report_bad_result();
  }
  Py_XDECREF(E);
  Py_XDECREF(B);
  Py_XDECREF(items[0]);
  Py_XDECREF(items[1]);
  return field;
}

// Results of compute_force: forces (N x 3, or 3 values for one particle), or (forces,
// bunch of new particles), the bunch's particles taken from it.  A part that cannot be
// used is reported and left empty.
template <typename Bunch>
static std::pair<MatrixNd, Bunch> hlv_forces_from_pyobject(PyObject *result, swig_type_info *bunch_type,
                                                          const char *bunch_name)
{
  std::pair<MatrixNd, Bunch> forces(MatrixNd(), Bunch(0));
  PyObject *array = NULL, *bunch = NULL;
  if ((PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 2) ||
      (PyList_Check(result) && PyList_GET_SIZE(result) == 2)) {
    array = PySequence_GetItem(result, 0);
    bunch = PySequence_GetItem(result, 1);
  } else if (PyArray_Check(result)) {
    array = result;
    Py_INCREF(array);
  } else {
    PyErr_Format(PyExc_TypeError, "Expected a tuple of (NumPy array, %s)", bunch_name);
    hlv_report_bad_result();
    return forces;
  }
  PyArrayObject *a = array ? reinterpret_cast<PyArrayObject *>(PyArray_FromAny(
                               array, PyArray_DescrFromType(NPY_DOUBLE), 1, 2, NPY_ARRAY_IN_ARRAY, NULL))
                           : NULL;
  if (!a) {
    hlv_report_bad_result();
  } else if ((PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == 3) || (PyArray_NDIM(a) == 2 && PyArray_DIM(a, 1) == 3)) {
    const Eigen::Index rows = PyArray_NDIM(a) == 1 ? 1 : Eigen::Index(PyArray_DIM(a, 0));
    const double *values = static_cast<const double *>(PyArray_DATA(a));
    forces.first = MatrixNd(rows, 3);
    for (Eigen::Index i = 0; i < rows; ++i)
      for (Eigen::Index k = 0; k < 3; ++k)
        forces.first(i, k) = values[3 * i + k];
  } else {
    PyErr_SetString(PyExc_ValueError, "The force matrix must have exactly 3 columns.");
    hlv_report_bad_result();
  }
  Py_XDECREF(a);
  if (bunch) {
    void *p = 0;
    if (SWIG_IsOK(SWIG_ConvertPtr(bunch, &p, bunch_type, 0)) && p) {
      // The views into its particles take copies before the particles move.
      if (hlv_detach_views(p)) {
        forces.second = std::move(*static_cast<Bunch *>(p));
        *static_cast<Bunch *>(p) = Bunch(0);
      } else {
        hlv_report_bad_result();
      }
    } else {
      PyErr_Format(PyExc_TypeError, "Second element of the tuple must be a %s.", bunch_name);
      hlv_report_bad_result();
    }
  }
  Py_XDECREF(array);
  Py_XDECREF(bunch);
  return forces;
}
%}

// Every upcall that raised goes through hlv_override_failed, whatever the method.
%feature("director:except") {
  if ($error != NULL)
    hlv_override_failed("Error detected when calling '$symname'");
}

// Lengths, widths and heights from Python: a float or an int, else a TypeError that
// fails the upcall.
%typemap(directorout, noblock=1) double (double swig_val, int swig_res) {
  swig_res = SWIG_AsVal_double($input, &swig_val);
  if (!SWIG_IsOK(swig_res)) {
    PyErr_SetString(PyExc_TypeError, "SWIG director type mismatch in output value of type 'double'");
    hlv_override_failed("SWIG director type mismatch in output value of type 'double'");
  }
  $result = swig_val;
}

// The bunch handed to track, btrack and compute_force is the library's own, lent for the
// call (HlvLent).
%define HLV_LENT_TO_OVERRIDE(TYPE)
%typemap(directorin, noblock=1) TYPE &, const TYPE & {
  $input = hlv_view_of(const_cast< TYPE * >(&$1), $descriptor(TYPE *), Py_None, const_cast< TYPE * >(&$1));
  if (!$input)
    hlv_override_failed("the bunch could not be handed to Python");
  HlvLent lent_$1_name;
  lent_$1_name.watch($input, const_cast< TYPE * >(&$1));
}
%enddef
HLV_LENT_TO_OVERRIDE(Bunch6d)
HLV_LENT_TO_OVERRIDE(Bunch6dT)

// copy.copy of a script's object would make a second Python object around the same
// director, whose upcalls still go to the first: once that one is gone, the copy's calls
// and the clones the library makes of it reach freed memory.  Refused as copy.deepcopy
// is (the wrapped pointer cannot be pickled).
%define HLV_NOT_COPIED(CLASS)
%extend CLASS {
  %pythoncode %{
    def __copy__(self):
        raise TypeError("cannot pickle 'SwigPyObject' object")
  %}
}
%enddef

// A user class with its director: the director copies itself (HlvDirectorCopy) and the
// constructor makes that class for a subclass.
%define HLV_USER_CLASS(CLASS, COPY)
HLV_NOT_COPIED(CLASS)
%feature("director") CLASS;
%wrapper %{
class Hlv##CLASS final : public HlvDirectorCopy<SwigDirector_##CLASS> {
public:
  using HlvDirectorCopy<SwigDirector_##CLASS>::HlvDirectorCopy;
  COPY
};
%}
%feature("action") CLASS::CLASS(double) {
  if (arg1 != Py_None)
    result = new Hlv##CLASS(arg1, arg2);
  else
    result = new CLASS(arg2);
}
%feature("action") CLASS::CLASS() {
  if (arg1 != Py_None)
    result = new Hlv##CLASS(arg1);
  else
    result = new CLASS();
}
%enddef
// An operation forwarded to Python takes the interpreter lock for its upcall (the module
// gives the lock up nowhere else: its flat method keeps holding it).
%define HLV_FORWARDED(METHOD)
%feature("nothread", "0") METHOD;
%enddef

// ---------------------------------------------------------------------------------------
// UserElement
%feature("nodirector") UserElement::get_field;
HLV_USER_CLASS(UserElement, HLV_ELEMENT_CLONE(HlvUserElement))
HLV_FORWARDED(UserElement::track)
HLV_FORWARDED(UserElement::btrack)
HLV_FORWARDED(UserElement::get_length)
HLV_FORWARDED(UserElement::get_width)
HLV_FORWARDED(UserElement::get_height)
HLV_FORWARDED(UserElement::set_width)
HLV_FORWARDED(UserElement::set_height)
HLV_ELEMENT_CLASS(UserElement)
%include "element/UserElement.hh"

// ---------------------------------------------------------------------------------------
// UserField: get_field(x, y, z, t) returns (E, B), each three values [V/m, T] (the flat
// method, as Element.get_field, a list of two arrays).
%typemap(directorout, noblock=1) Element::Field {
  $result = hlv_field_from_pyobject($input);
}
HLV_USER_CLASS(UserField, HLV_ELEMENT_CLONE(HlvUserField) bool runs_script_code() const override { return true; })
HLV_FORWARDED(UserField::get_field)
HLV_FORWARDED(UserField::get_length)
HLV_FORWARDED(UserField::set_length)
HLV_FORWARDED(UserField::get_width)
HLV_FORWARDED(UserField::get_height)
HLV_FORWARDED(UserField::set_width)
HLV_FORWARDED(UserField::set_height)
%feature("nodirector") UserField::get_field(VectorNd const &, VectorNd const &, VectorNd const &, VectorNd const &) const;
HLV_ELEMENT_CLASS(UserField)
%include "element/UserField.hh"

// ---------------------------------------------------------------------------------------
// UserEffect: compute_force(bunch, S_mm, dS_mm) and compute_force(bunchT, dt_mm) return
// the forces on the bunch's particles (N x 3, or 3 values for one particle), or the
// forces and a bunch of particles to add.  The bunch handed over holds copies of the
// particles the element's selector chose.  The bare class has no instances.
%typemap(directorout, noblock=1) std::pair< MatrixNd, Bunch6d > {
  $result = hlv_forces_from_pyobject< Bunch6d >($input, $descriptor(Bunch6d *), "Bunch6d");
}
%typemap(directorout, noblock=1) std::pair< MatrixNd, Bunch6dT > {
  $result = hlv_forces_from_pyobject< Bunch6dT >($input, $descriptor(Bunch6dT *), "Bunch6dT");
}
%ignore UserEffect::compute_force(MatrixNd &, const Bunch6d &, double, double, const ParticleSelector &);
%ignore UserEffect::compute_force(MatrixNd &, const Bunch6dT &, double, const ParticleSelector &);
%feature("director") UserEffect;
HLV_NOT_COPIED(UserEffect)
%wrapper %{
class HlvUserEffect final : public HlvDirectorCopy<SwigDirector_UserEffect> {
public:
  using HlvDirectorCopy<SwigDirector_UserEffect>::HlvDirectorCopy;
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<HlvUserEffect>(*this); }
};
%}
%feature("action") UserEffect::UserEffect() {
  if (arg1 != Py_None)
    result = new HlvUserEffect(arg1);
  else
    SWIG_exception_fail(SWIG_RuntimeError, "accessing abstract class or protected constructor");
}
HLV_FORWARDED(UserEffect::compute_force)
HLV_EFFECT_CLASS(UserEffect)
%include "matter/UserEffect.hh"

// ---------------------------------------------------------------------------------------
// UserVisitor: a walk hands every element to visit(element) as its own Python class (a
// director as its own object).  The kinds' overloads all end in visit(Element *), which
// hands the element over by its shared pointer: only that one is forwarded.
%{
#include "lattice/UserVisitor.hh"
%}
%typemap(directorin, noblock=1) std::shared_ptr< Element > {
  $input = element_to_pyobject($1);
  if (!$input)
    hlv_override_failed("the element could not be handed to Python");
}
%feature("director") UserVisitor;
HLV_NOT_COPIED(UserVisitor)
%wrapper %{
typedef HlvDirectorCopy<SwigDirector_UserVisitor> HlvUserVisitor;
%}
%feature("action") UserVisitor::UserVisitor() {
  if (arg1 != Py_None)
    result = new HlvUserVisitor(arg1);
  else
    result = new UserVisitor();
}
HLV_FORWARDED(UserVisitor::visit(std::shared_ptr< Element >))
%ignore UserVisitor::visit(Element *);
%ignore UserVisitor::visit(Lattice *);
%ignore UserVisitor::should_stop;
HLV_SHARED_CLASS(UserVisitor)

// stop_at takes the element proxy itself.
%ignore UserVisitor::stop_at(const Element *);
%extend UserVisitor {
  // The walk ends right after `element` has been visited.
  void stop_at(const std::shared_ptr<Element> &element) { $self->stop_at(element.get()); }

  // UserVisitor.visit(element): called on a subclass's own object (a subclass without
  // visit, or a visit calling the base method) it runs the library's visit, which says
  // that it must be overridden, instead of coming back to the subclass.
  void _visit(PyObject *caller, Element *element)
  {
    const Swig::Director *director = dynamic_cast<const Swig::Director *>($self);
    if (director && director->swig_get_self() == caller && element)
      $self->UserVisitor::visit(element->shared_from_this());
    else
      $self->visit(element);
  }
  %pythoncode %{
    def visit(self, element):
        r"""visit(UserVisitor self, Element element): each element of the walk; override it."""
        return _Halvetra.UserVisitor__visit(self, self, element)
  %}
}
%include "lattice/UserVisitor.hh"
