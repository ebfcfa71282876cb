// Elements in Python: the base class Element, and the conversion that hands every element
// (and every collective effect and space-charge engine) to Python as a proxy of its
// most-derived registered class.
//
// How a family file exports an element class (one line per class, after its %include
// of the classes it derives from):
//
//     HLV_ELEMENT_CLASS(Quadrupole)
//     %include "magnets/Quadrupole.hh"
//
// HLV_ELEMENT_CLASS(T) holds T by shared pointer (HLV_SHARED_CLASS) and registers T with
// the result conversion, so that any function returning an element (a clone, an element
// of a lattice) gives a T proxy for an object of class T.  Effects use
// HLV_EFFECT_CLASS(T) the same way, and space-charge engines HLV_ENGINE_CLASS(T).  Like %shared_ptr, the line comes before the class is
// wrapped; a class template instance is registered by its C++ spelling, then exported
// under its Python name:
//
//     HLV_ELEMENT_CLASS(RF_FieldMap< TMesh3d_CINT >)
//     %template(RF_FieldMap_CINT) RF_FieldMap<TMesh3d_CINT>;
//
// No list to edit elsewhere: the contract test (tests/python/test_element_contract.py)
// finds every exported element class by itself and fails for a class that has no example
// in its table.
//
// The conversion: an object of a registered class comes back as that class; an object of
// a class that is not registered (a subclass the binding does not export) comes back as
// its nearest registered base, Element at least; an empty pointer comes back as None.
%{
#include "core/ParallelFor.hh"
#include "element/CollectiveEffect.hh"
#include "element/Element.hh"
#include "lattice/Lattice_claim.hh"
#include "volume/Volume.hh"

#include <new>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

// The Python classes registered for the results of one base type (Element,
// CollectiveEffect or SpaceCharge): each entry pairs a library class with the binding type of its
// shared-pointer holder.
template <typename Base>
class hlv_result_classes {
public:
  // Registers T with the holder type spelled as the binding spells it.  False with a
  // Python error set when the binding has no such type.
  template <typename T>
  static bool add(const char *holder_type)
  {
    swig_type_info *type = SWIG_TypeQuery(holder_type);
    if (!type) {
      PyErr_Format(PyExc_ImportError, "no Python class is wrapped for '%s'", holder_type);
      return false;
    }
    try {
      entries().push_back(Entry{std::type_index(typeid(T)), &is_a<T>, &wrap_as<T>, type});
    } catch (...) {
      set_python_error_from_current_exception();
      return false;
    }
    return true;
  }

  // A new reference: the proxy of the most-derived registered class of the object, None
  // for an empty pointer or an object of no registered class.  Null with a Python error
  // set when the proxy cannot be made.
  static PyObject *to_pyobject(const std::shared_ptr<Base> &object)
  {
    if (!object)
      return SWIG_Py_Void();
    // A Python subclass's object (a director, or a copy of one) is that Python object.
    if (const Swig::Director *director = dynamic_cast<const Swig::Director *>(object.get())) {
      PyObject *self = director->swig_get_self();
      Py_INCREF(self);
      return self;
    }
    const Entry *best = nullptr;
    const std::type_index exact(typeid(*object));
    for (const Entry &e : entries())
      if (e.type == exact)
        return e.wrap(object, e.holder);
    // Not registered itself: the registered class that derives from every other match.
    for (const Entry &e : entries())
      if (e.is(object.get()) && (!best || SWIG_TypeCheckStruct(e.holder, best->holder)))
        best = &e;
    return best ? best->wrap(object, best->holder) : SWIG_Py_Void();
  }

private:
  struct Entry {
    std::type_index type;
    bool (*is)(const Base *);
    PyObject *(*wrap)(const std::shared_ptr<Base> &, swig_type_info *);
    swig_type_info *holder;
  };

  static std::vector<Entry> &entries()
  {
    static std::vector<Entry> registered;
    return registered;
  }

  template <typename T>
  static bool is_a(const Base *object)
  {
    return dynamic_cast<const T *>(object) != nullptr;
  }

  // A proxy owning a new holder that shares the object, seen as a T.
  template <typename T>
  static PyObject *wrap_as(const std::shared_ptr<Base> &object, swig_type_info *holder_type)
  {
    auto *holder = new (std::nothrow) std::shared_ptr<T>(object, dynamic_cast<T *>(object.get()));
    if (!holder)
      return PyErr_NoMemory();
    return SWIG_NewPointerObj(holder, holder_type, SWIG_POINTER_OWN);
  }
};

// True, with the RuntimeError set, when the wrapper `symname` must keep its hands off
// `element`: a run of another thread may be reading it (a lattice or volume holding it is
// tracked, or with `lattice_too` the element is itself such a lattice or volume).  Dropping a proxy is never
// refused: it only gives up a share of the element, which the lattice keeps alive (a
// refused destructor would leak the share).  The binding names the destructor of class X
// "delete_X", and no other wrapper so.
static bool hlv_refused_in_foreign_run(const Element *element, const char *symname, bool lattice_too)
{
  if (!element || std::string_view(symname).starts_with("delete_"))
    return false;
  if (lattice_too && lattice_in_foreign_run(*element)) {
    PyErr_Format(PyExc_RuntimeError, "in method '%s': the lattice is being tracked by another thread", symname);
    return true;
  }
  if (element_in_foreign_run(*element)) {
    PyErr_Format(PyExc_RuntimeError, "in method '%s': the element belongs to a lattice that another thread is tracking", symname);
    return true;
  }
  const auto *volume = dynamic_cast<const Volume *>(element);
  if (lattice_too && volume && volume->is_being_tracked() && LatticeClaim::runs_on_this_thread == 0 &&
      !parallel_for_detail::inside_parallel_for()) {
    PyErr_Format(PyExc_RuntimeError, "in method '%s': the volume is being tracked by another thread", symname);
    return true;
  }
  return false;
}

// The same for an effect stored in an element: a run of another thread through that
// element computes with the effect's work buffers (its bins, tables and kick matrices),
// which the effect's methods read or reallocate.  The element may be a lattice or a volume
// applying its own effects.  An effect not stored in an element, or whose element is gone,
// belongs to the caller alone.
static bool hlv_effect_refused_in_foreign_run(const CollectiveEffect *effect, const char *symname)
{
  const std::shared_ptr<Element> owner = effect ? effect->element.lock() : nullptr;
  return owner && hlv_refused_in_foreign_run(owner.get(), symname, true);
}

static PyObject *element_to_pyobject(const std::shared_ptr<Element> &element)
{
  return hlv_result_classes<Element>::to_pyobject(element);
}

static PyObject *collective_effect_to_pyobject(const std::shared_ptr<CollectiveEffect> &effect)
{
  return hlv_result_classes<CollectiveEffect>::to_pyobject(effect);
}

// A Python list of the converted objects.
template <typename Base>
static PyObject *hlv_list_to_pyobject(const std::vector<std::shared_ptr<Base>> &objects)
{
  PyObject *list = PyList_New(static_cast<Py_ssize_t>(objects.size()));
  for (size_t i = 0; list && i < objects.size(); ++i) {
    PyObject *item = hlv_result_classes<Base>::to_pyobject(objects[i]);
    if (item)
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    else
      Py_CLEAR(list);
  }
  return list;
}

// An element or effect that the library stores by reference (append_ref, insert_ref,
// replace_with: every by-value shared pointer argument) keeps the Python object of a
// director alive for as long as it is stored: the stored pointer shares the object and
// holds a reference to its Python object, which it drops when the last copy goes.
template <typename T>
static std::shared_ptr<T> hlv_keeping_python_self(std::shared_ptr<T> object)
{
  const Swig::Director *director = dynamic_cast<const Swig::Director *>(object.get());
  if (!director)
    return object;
  struct Keeper {
    std::shared_ptr<T> object;
    PyObject *self = nullptr;
    ~Keeper()
    {
      SWIG_PYTHON_THREAD_BEGIN_BLOCK;
      Py_XDECREF(self);
    }
  };
  T *target = object.get();
  auto keeper = std::make_shared<Keeper>();
  keeper->object = std::move(object);
  keeper->self = director->swig_get_self();
  Py_INCREF(keeper->self);
  return std::shared_ptr<T>(std::move(keeper), target);
}
%}

// Results of type BASE (by value, by const reference, or vectors of them) come back
// through CONVERT as proxies of their most-derived class; by-value arguments keep a
// director's Python object alive.
%define HLV_MOST_DERIVED_RESULTS(BASE, CONVERT)
%typemap(out, noblock=1) std::shared_ptr< BASE > {
  $result = CONVERT($1);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) std::shared_ptr< BASE > const & {
  $result = CONVERT(*$1);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) std::vector< std::shared_ptr< BASE > > {
  $result = hlv_list_to_pyobject< BASE >($1);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) std::vector< std::shared_ptr< BASE > > const & {
  $result = hlv_list_to_pyobject< BASE >(*$1);
  if (!$result) SWIG_fail;
}
%typemap(check, noblock=1) std::shared_ptr< BASE > {
  try {
    $1 = hlv_keeping_python_self($1);
  } catch (...) {
    set_python_error_from_current_exception("$symname");
    SWIG_fail;
  }
}
%enddef

// Registers TYPE, already held by shared pointer, with the conversion of BASE results.
%define HLV_RESULT_CLASS(BASE, TYPE...)
%init %{
  if (!hlv_result_classes< BASE >::add< TYPE >("std::shared_ptr< " #TYPE " > *"))
    return NULL;
%}
%enddef
%define HLV_REGISTERED_CLASS(BASE, TYPE...)
HLV_SHARED_CLASS(TYPE)
HLV_RESULT_CLASS(BASE, TYPE)
%enddef

// While another thread tracks a lattice holding the element, the element's methods are
// refused: the run may be reading what they would read or change (a vector a setter
// reallocates, a monitor's readings).  The run's own threads (Python overrides it calls)
// are let through.
%define HLV_ELEMENT_CLASS(TYPE...)
HLV_REGISTERED_CLASS(Element, TYPE)
%typemap(check, noblock=1) TYPE *self, const TYPE *self {
  if (hlv_refused_in_foreign_run($1, "$symname", false)) SWIG_fail;
}
%enddef
// An effect's methods likewise, while another thread tracks the element storing it.
%define HLV_EFFECT_CLASS(TYPE...)
HLV_REGISTERED_CLASS(CollectiveEffect, TYPE)
%typemap(check, noblock=1) TYPE *self, const TYPE *self {
  if (hlv_effect_refused_in_foreign_run($1, "$symname")) SWIG_fail;
}
%enddef
%define HLV_ENGINE_CLASS(TYPE...)
HLV_REGISTERED_CLASS(SpaceCharge, TYPE)
%enddef

// ---------------------------------------------------------------------------------------
// Element.  Effects are declared here so that the element's effect methods convert them;
// their class is wrapped in 120_effects.i.
HLV_ELEMENT_CLASS(Element)
// Element's methods on a lattice that another thread tracks are refused as well: the run
// reads the lattice's effects and engine.  (Lattice's own methods answer with their
// error lines.)
%typemap(check, noblock=1) Element *self, const Element *self {
  if (hlv_refused_in_foreign_run($1, "$symname", true)) SWIG_fail;
}
HLV_EFFECT_CLASS(CollectiveEffect)
HLV_MOST_DERIVED_RESULTS(Element, element_to_pyobject)
HLV_MOST_DERIVED_RESULTS(CollectiveEffect, collective_effect_to_pyobject)
// Engines (get_sc_engine, cvar.SC_engine) likewise; their classes are registered in
// 700_spacecharge.i.
HLV_MOST_DERIVED_RESULTS(SpaceCharge, hlv_result_classes< SpaceCharge >::to_pyobject)

// The tracking interface, the visitors' entry, the parent references and the working
// storage are the library's own (derived classes inherit these ignores).
%ignore Element::track0;
%ignore Element::track0_initialize;
%ignore Element::track0_finalize;
%ignore Element::track_beam;
%ignore Element::particle_selector_for_collective_effects;
%ignore Element::accept_;
%ignore Element::needs_autophase;
%ignore Element::autophase;
%ignore Element::bind_collective_effects;
%ignore Element::get_aperture;
%ignore Element::get_lattice;
%ignore Element::set_lattice;
%ignore Element::get_holders;
%ignore Element::runs_script_code;
%ignore Element::loop_threads;
%ignore Element::finite_length;
%ignore Element::accepts_length;
%ignore Element::get_volume;
%ignore Element::set_volume;
%ignore Element::operator=;
%ignore Element::Field;
// What a Python subclass of a user class (150_user.i) cannot override: its copies are
// made by the binding, and the step counts are the element's own.
%feature("nodirector") Element::clone;
%feature("nodirector") Element::set_tt_nsteps;
%feature("nodirector") Element::set_sc_nsteps;
%feature("nodirector") Element::set_cfx_nsteps;
%feature("nodirector") Element::set_nsteps;
// e.__assign__(other): the Element part of `other` (name, aperture, sizes, step counts,
// clones of its effects) is assigned to `e`; the result is an Element proxy of `e` that
// shares it (it cannot outlive the object it refers to).
%typemap(out, noblock=1) Element &__assign__ {
  if (std::shared_ptr<Element> self = $1->weak_from_this().lock()) {
    $result = SWIG_NewPointerObj(new std::shared_ptr<Element>(std::move(self)),
                                 $descriptor(std::shared_ptr< Element > *), SWIG_POINTER_OWN);
  } else {
    // Not owned by a shared pointer (an element lent to a visitor): `self` itself.
    $result = swig_obj[0];
    Py_INCREF($result);
  }
}
%extend Element {
  Element &__assign__(const Element &other)
  {
    *$self = other;
    return *$self;
  }
}

// The field at a point: [E, B] as two arrays of shape (3,); over arrays of points: two
// arrays of shape (N, 3).  Over arrays the points are evaluated on the pool's threads,
// where a Python override needs the interpreter lock: see hlv_field_over_points.
%typemap(out, noblock=1) std::pair< StaticVector< 3 >, StaticVector< 3 > > {
  $result = Py_BuildValue("[NN]", flat_to_pyarray($1.first.data, 3), flat_to_pyarray($1.second.data, 3));
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) std::pair< MatrixNd, MatrixNd > {
  $result = Py_BuildValue("[NN]", matrix_to_pyarray($1.first), matrix_to_pyarray($1.second));
  if (!$result) SWIG_fail;
}
%{
#include "core/ParallelFor.hh"

#include <optional>

// Runs `evaluate`, the field of `element` over arrays of points.  The interpreter lock is
// given up only where a Python override may be called on the pool's threads: for a Python
// subclass's own field, and for a lattice or a volume, which may hold one.  The lattice
// or volume is then held against edits and runs of other threads as a run holds it
// (another thread could otherwise reallocate its element list under the evaluation); one
// held by another thread is refused.  Any other element keeps the lock, so no other Python thread changes
// it meanwhile.
template <typename Evaluate>
static auto hlv_field_over_points(const Element &element, Evaluate evaluate)
{
  const Lattice *lattice = dynamic_cast<const Lattice *>(&element);
  const Volume *volume = dynamic_cast<const Volume *>(&element);
  if (!lattice && !volume && !dynamic_cast<const Swig::Director *>(&element))
    return evaluate();
  const bool inside_a_run = LatticeClaim::runs_on_this_thread > 0 || parallel_for_detail::inside_parallel_for();
  std::optional<LatticeClaim> claim;
  if (lattice) {
    claim.emplace(*lattice, LatticeClaim::RUN, nullptr);
    if (!*claim && !inside_a_run)
      throw std::runtime_error("the lattice is being tracked or changed by another call");
  }
  std::optional<Volume::Hold> hold;
  if (volume) {
    hold.emplace(*volume);
    if (!*hold && !inside_a_run)
      throw std::runtime_error("the volume is being tracked or changed by another call");
  }
  HlvUnlocked unlocked;
  return evaluate();
}
%}
%feature("action") Element::get_field(VectorNd const &, VectorNd const &, VectorNd const &, VectorNd const &) const {
  result = hlv_field_over_points(*arg1, [&] { return arg1->get_field(*arg2, *arg3, *arg4, *arg5); });
}

%include "element/Element.hh"
