// Object lifetime across the boundary.
//
// Value classes (Frame, particles, bunches, beams, records) are owned by the pointer object
// of their proxy; nothing needs declaring for them.  Classes held by shared pointer declare
// themselves with HLV_SHARED_CLASS(X) in place of %shared_ptr(X).  For both kinds:
//   - None, or a proxy whose object was released, as `self` raises the argument-1
//     TypeError instead of reaching the library as a null pointer;
//   - delete_X releases only what the given pointer object owns, and only once: a second
//     call, or a call on a view into a container, does nothing; the pointer object then
//     refers to no object (a shared class keeps an empty holder), so a later use raises
//     the argument-1 TypeError, or the null-reference TypeError as an argument;
//   - in-place operators (__imul__, __itruediv__, ...), declared with %extend, return
//     `self` itself;
//   - a view into the object of `self` (a particle of a bunch, say) keeps `self` alive:
//     declare the method with HLV_VIEW_INTO_SELF(ResultType, method);
//   - a method that can move or free the elements of `self` (growing a vector, replacing
//     the contents) is declared with HLV_MOVES_ELEMENTS(Class::method): the views into
//     elements that the call really moved or freed take copies of them; a call that
//     fails, or leaves the elements where they were, leaves the views looking into
//     `self`.  Releasing an owner detaches every view into it;
//   - a view never owns its element, whatever its `thisown` is set to.
//
// Elements and effects come back from the library as proxies of their most-derived
// class: see HLV_ELEMENT_CLASS in 100_element.i.  Still to come: the directors of the user
// classes, in their own file.
%{
#include <cstdint>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

static bool hlv_detach_views(void *container);

// A view's pointer object is marked by a second pointer object chained to it, which refers
// to this marker: setting `thisown` changes the flag of the first one only, so a view stays
// known as a view whatever its flag says.
static char hlv_view_marker;

static SwigPyObject *hlv_marker_of(SwigPyObject *sobj)
{
  for (SwigPyObject *next = sobj ? reinterpret_cast<SwigPyObject *>(sobj->next) : NULL; next;
       next = reinterpret_cast<SwigPyObject *>(next->next))
    if (next->ptr == &hlv_view_marker)
      return next;
  return NULL;
}

static bool hlv_is_view(SwigPyObject *sobj) { return hlv_marker_of(sobj) != NULL; }

// The pointer object, of the chain of `obj` (a proxy or a pointer object), that refers to
// `target`; null when none does (`target` came from a conversion).
static SwigPyObject *hlv_pointer_object_of(PyObject *obj, void *target)
{
  SwigPyObject *sobj = SWIG_Python_GetSwigThis(obj);
  while (sobj && sobj->ptr != target)
    sobj = reinterpret_cast<SwigPyObject *>(sobj->next);
  return sobj;
}

// Destructor of a value class: 1 when `obj` owned `target`, which the caller then
// destroys; the pointer object no longer owns or refers to it.  0 for a view, for a
// pointer object already released and for a target reached through a conversion.
// The views into the object are detached first; -1 when that fails (Python error set).
static int hlv_release_value(PyObject *obj, void *target)
{
  SwigPyObject *sobj = hlv_pointer_object_of(obj, target);
  if (sobj && sobj->own && hlv_is_view(sobj)) {
    // A view whose flag was set from Python owns nothing.  Freeing a pointer object whose
    // flag is set, the runtime drops a reference to the type table that such a view never
    // took: it is taken now.
    if (Py_REFCNT(sobj) == 0)
      Py_XINCREF(Swig_Capsule_global);
    sobj->own = 0;
    return 0;
  }
  if (!sobj || !sobj->own)
    return 0;
  if (!hlv_detach_views(target))
    return -1;
  sobj->own = 0;
  sobj->ptr = 0;
  return 1;
}

// Destructor of a shared class: the holder that the destructor deletes, or null.  When the
// owning pointer object of `holder` is being freed, that is `holder` itself.  Called from
// Python on a live pointer object, the share of the object moves to a new holder for the
// destructor to delete, and `holder` stays, empty, with its pointer object (conversions
// read the holder of a pointer object, so it must stay valid).
template <typename Holder>
static Holder *hlv_release_holder(PyObject *obj, Holder *holder)
{
  SwigPyObject *sobj = hlv_pointer_object_of(obj, holder);
  if (!sobj || !sobj->own)
    return 0;
  if (Py_REFCNT(sobj) == 0) {
    sobj->own = 0;
    return holder;
  }
  Holder *share = new (std::nothrow) Holder(std::move(*holder));
  if (!share)
    holder->reset();
  return share;
}

// X_swiginit: the runtime's own version drops the failure of appending a second object
// that is not a pointer object (a null result, then dereferenced); this one reports it.
static PyObject *hlv_init_shadow_instance(PyObject *args)
{
  PyObject *obj[2];
  if (!SWIG_Python_UnpackTuple(args, "swiginit", 2, 2, obj))
    return NULL;
  if (SwigPyObject *sthis = SWIG_Python_GetSwigThis(obj[0])) {
    PyObject *appended = SwigPyObject_append(reinterpret_cast<PyObject *>(sthis), obj[1]);
    if (!appended)
      return NULL;
    Py_DECREF(appended);
  } else if (SWIG_Python_SetSwigThis(obj[0], obj[1]) != 0) {
    return NULL;
  }
  return SWIG_Py_Void();
}
#define SWIG_Python_InitShadowInstance hlv_init_shadow_instance

// Views into containers.  Every view handed out is listed, by a weak reference, under the
// address of the container it looks into (hlv_views: address -> list of references).
// Before a call that can move or free the elements of a container, each live view into it
// takes its own copy of its element and lets go of the container, so that no view ever
// refers to freed memory.  The list goes by address, not by proxy: one element can be seen
// through several proxies (beam[0] twice), and a call through any of them moves it.
static PyObject *hlv_views;

// How to copy and free the element of a view, by its SWIG type.
struct HlvViewKind {
  void *(*copy)(const void *);
  void (*free)(void *);
};

static std::unordered_map<swig_type_info *, HlvViewKind> &hlv_view_kinds()
{
  static std::unordered_map<swig_type_info *, HlvViewKind> kinds;
  return kinds;
}

template <typename T>
static void *hlv_copy_of(const void *element)
{
  return new T(*static_cast<const T *>(element));
}

template <typename T>
static void hlv_free(void *element)
{
  delete static_cast<T *>(element);
}

// The object of a weak reference (a new reference), or null once it is gone.
static PyObject *hlv_referent(PyObject *ref)
{
#if PY_VERSION_HEX >= 0x030D0000
  PyObject *obj = NULL;
  if (PyWeakref_GetRef(ref, &obj) < 0)
    PyErr_Clear();
  return obj;
#else
  PyObject *obj = PyWeakref_GetObject(ref);
  if (!obj || obj == Py_None)
    return NULL;
  Py_INCREF(obj);
  return obj;
#endif
}

// Whether `ref` refers to a view that still looks into its container.
static bool hlv_still_a_view(PyObject *ref)
{
  PyObject *view = hlv_referent(ref);
  SwigPyObject *sobj = view ? SWIG_Python_GetSwigThis(view) : NULL;
  const bool still = sobj && sobj->ptr && hlv_is_view(sobj);
  Py_XDECREF(view);
  return still;
}

static bool hlv_any_view(PyObject *refs)
{
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(refs); ++i)
    if (hlv_still_a_view(PyList_GET_ITEM(refs, i)))
      return true;
  return false;
}

// Dead entries are swept when a list or the table reaches a power of two (from 64 on),
// and only when at least half of them are dead: O(1) per entry added.
static bool hlv_time_to_sweep(Py_ssize_t n) { return n >= 64 && (n & (n - 1)) == 0; }

// Drops the references that no longer lead to a view; when sweeping, only if at least
// half of them are gone.
static int hlv_sweep_references(PyObject *refs, bool sweeping = true)
{
  PyObject *live = PyList_New(0);
  if (!live)
    return -1;
  const Py_ssize_t n = PyList_GET_SIZE(refs);
  int rc = 0;
  for (Py_ssize_t i = 0; i < n && rc == 0; ++i)
    if (hlv_still_a_view(PyList_GET_ITEM(refs, i)))
      rc = PyList_Append(live, PyList_GET_ITEM(refs, i));
  if (rc == 0 && (!sweeping || 2 * PyList_GET_SIZE(live) <= n))
    rc = PyList_SetSlice(refs, 0, n, live);
  Py_DECREF(live);
  return rc;
}

static int hlv_sweep_containers()
{
  PyObject *gone = PyList_New(0), *key, *refs;
  if (!gone)
    return -1;
  Py_ssize_t pos = 0;
  int rc = 0;
  while (rc == 0 && PyDict_Next(hlv_views, &pos, &key, &refs))
    if (!hlv_any_view(refs))
      rc = PyList_Append(gone, key);
  if (rc == 0 && 2 * PyList_GET_SIZE(gone) >= PyDict_GET_SIZE(hlv_views))
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gone) && rc == 0; ++i)
      rc = PyDict_DelItem(hlv_views, PyList_GET_ITEM(gone, i));
  Py_DECREF(gone);
  return rc;
}

// The list of the views into `container` (a new reference), made when missing.
static PyObject *hlv_views_into(void *container)
{
  if (!hlv_views && !(hlv_views = PyDict_New()))
    return NULL;
  PyObject *key = PyLong_FromVoidPtr(container);
  if (!key)
    return NULL;
  PyObject *refs = PyDict_GetItemWithError(hlv_views, key);
  Py_XINCREF(refs);
  if (!refs && !PyErr_Occurred()) {
    if ((!hlv_time_to_sweep(PyDict_GET_SIZE(hlv_views) + 1) || hlv_sweep_containers() == 0) &&
        (refs = PyList_New(0)) && PyDict_SetItem(hlv_views, key, refs) < 0)
      Py_CLEAR(refs);
  }
  Py_DECREF(key);
  return refs;
}

// Sets (or, with a null owner, removes) the `_owner` of a view straight in its instance
// dictionary: the proxy classes' own __setattr__ is Python code, in which the interpreter
// may hand the lock to another thread half-way through a call that lists or detaches views.
static int hlv_set_owner_attribute(PyObject *view, PyObject *owner)
{
  PyObject *name = PyUnicode_InternFromString("_owner");
  const int status = name ? PyObject_GenericSetAttr(view, name, owner) : -1;
  Py_XDECREF(name);
  return status;
}

// A new view of `element`, listed in `views`; the view keeps `owner` alive.
template <typename T>
static PyObject *hlv_new_view(T *element, swig_type_info *type, PyObject *owner, PyObject *views)
{
  typedef typename std::remove_const<T>::type Element;
  try {
    hlv_view_kinds().emplace(type, HlvViewKind{&hlv_copy_of<Element>, &hlv_free<Element>});
  } catch (...) {
    set_python_error_from_current_exception();
    return NULL;
  }
  PyObject *view = SWIG_NewPointerObj(const_cast<Element *>(element), type, 0);
  if (!view || view == Py_None)
    return view;
  PyObject *marker = SwigPyObject_New(&hlv_view_marker, type, 0);
  PyObject *marked = marker ? SwigPyObject_append(reinterpret_cast<PyObject *>(SWIG_Python_GetSwigThis(view)), marker) : NULL;
  Py_XDECREF(marker);
  Py_XDECREF(marked);
  // A bare pointer object (its class not registered) cannot hold its owner: a view that
  // could outlive its container is not handed out.
  PyObject *ref = !marked || hlv_set_owner_attribute(view, owner) < 0 ? NULL : PyWeakref_NewRef(view, NULL);
  const bool listed = ref && PyList_Append(views, ref) == 0;
  Py_XDECREF(ref);
  if (!listed || (hlv_time_to_sweep(PyList_GET_SIZE(views)) && hlv_sweep_references(views) < 0)) {
    Py_DECREF(view);
    return NULL;
  }
  return view;
}

// While a view is being made, from the moment the pointer into its container is taken
// until the view is listed, no Python code may run: there the interpreter could hand the
// lock to another thread, which may grow the container and free the storage the view is
// made into, before the view is known to the moves that detach views.  The attribute guard
// is C code for that reason; a garbage collection started by an allocation could call
// finalizers and the gc module's callbacks, so none runs meanwhile.
class HlvNoCollection {
  int was_enabled;

public:
  HlvNoCollection() : was_enabled(PyGC_Disable()) {}
  ~HlvNoCollection()
  {
    if (was_enabled)
      PyGC_Enable();
  }
  HlvNoCollection(const HlvNoCollection &) = delete;
  HlvNoCollection &operator=(const HlvNoCollection &) = delete;
};

// The proxy of a view of `element`, inside the object `container` of `owner`.
template <typename T>
static PyObject *hlv_view_of(T *element, swig_type_info *type, PyObject *owner, void *container)
{
  HlvNoCollection no_collection;
  PyObject *views = hlv_views_into(container);
  if (!views)
    return NULL;
  PyObject *view = hlv_new_view(element, type, owner, views);
  Py_DECREF(views);
  return view;
}

// The view owns `copy` (a copy of its element; made here when null) from now on, is no
// longer marked as a view and no longer keeps its owner alive.
static bool hlv_take_copy(PyObject *view, SwigPyObject *sobj, void *copy = NULL)
{
  if (!copy) {
    auto kind = hlv_view_kinds().find(sobj->ty);
    if (kind == hlv_view_kinds().end()) {
      PyErr_SetString(PyExc_SystemError, "a view of a type that cannot be copied");
      return false;
    }
    try {
      copy = kind->second.copy(sobj->ptr);
    } catch (...) {
      set_python_error_from_current_exception();
      return false;
    }
  }
  sobj->ptr = copy;
  // An owning pointer object holds a reference to the module's type table, which it drops
  // when freed (the runtime's rule for objects made owning).
  sobj->own = SWIG_POINTER_OWN;
  Py_XINCREF(Swig_Capsule_global);
  if (SwigPyObject *marker = hlv_marker_of(sobj)) {
    SwigPyObject *before = sobj;
    while (reinterpret_cast<SwigPyObject *>(before->next) != marker)
      before = reinterpret_cast<SwigPyObject *>(before->next);
    before->next = marker->next;
    marker->next = NULL;
    Py_DECREF(marker);
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (hlv_set_owner_attribute(view, NULL) < 0)
    PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return true;
}

// The views listed under `container`, alive and still views, as new references (the list
// is copied: detaching runs Python code, and views listed meanwhile are not included).
// Null with the Python error set.
static PyObject *hlv_listed_views(void *container)
{
  if (!hlv_views || PyDict_GET_SIZE(hlv_views) == 0)
    return PyList_New(0);
  PyObject *key = PyLong_FromVoidPtr(container);
  PyObject *refs = key ? PyDict_GetItemWithError(hlv_views, key) : NULL;
  Py_XDECREF(key);
  if (!refs)
    return PyErr_Occurred() ? NULL : PyList_New(0);
  PyObject *views = PyList_New(0);
  for (Py_ssize_t i = 0; views && i < PyList_GET_SIZE(refs); ++i) {
    PyObject *view = hlv_referent(PyList_GET_ITEM(refs, i));
    SwigPyObject *sobj = view ? SWIG_Python_GetSwigThis(view) : NULL;
    if (sobj && sobj->ptr && hlv_is_view(sobj) && PyList_Append(views, view) < 0)
      Py_CLEAR(views);
    Py_XDECREF(view);
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (hlv_sweep_references(refs, false) < 0)
    PyErr_Clear();  // the detached views stay listed, and are passed over from now on
  PyErr_Restore(type, value, traceback);
  return views;
}

// Before the container at `container` is freed: every view into it (into its elements,
// and views of the container itself) takes a copy, the views into those elements first.
// False with a Python error set; the views not yet detached then stay listed.
static bool hlv_detach_views(void *container)
{
  PyObject *views = hlv_listed_views(container);
  bool ok = views != NULL;
  for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(views); ++i) {
    PyObject *view = PyList_GET_ITEM(views, i);
    SwigPyObject *sobj = SWIG_Python_GetSwigThis(view);
    if (sobj->ptr != container)
      ok = hlv_detach_views(sobj->ptr);
    ok = ok && hlv_take_copy(view, sobj);
  }
  Py_XDECREF(views);
  return ok;
}

// A view whose element a call may move or free: the copy of its element taken before the
// call (freed unless the view takes it), and the views into that element, prepared alike.
struct HlvPreparedView {
  PyObject *view = NULL;
  const void *element = NULL;
  void *copy = NULL;
  void (*free)(void *) = NULL;
  std::vector<HlvPreparedView> inner;

  HlvPreparedView() = default;
  HlvPreparedView(HlvPreparedView &&o) noexcept
    : view(o.view), element(o.element), copy(o.copy), free(o.free), inner(std::move(o.inner))
  {
    o.view = NULL;
    o.copy = NULL;
  }
  HlvPreparedView(const HlvPreparedView &) = delete;
  ~HlvPreparedView()
  {
    if (copy)
      free(copy);
    Py_XDECREF(view);
  }

  // The view, and the views into its element, take their copies.
  void detach()
  {
    for (HlvPreparedView &v : inner)
      v.detach();
    SwigPyObject *sobj = SWIG_Python_GetSwigThis(view);
    if (sobj && sobj->ptr == element && hlv_is_view(sobj) && hlv_take_copy(view, sobj, copy))
      copy = NULL;
  }
};

// Prepares the views into the elements of the container at `container` (views of the
// container itself are left out: the container does not move).  False with the Python
// error set.
static bool hlv_prepare_views(void *container, std::vector<HlvPreparedView> &prepared)
{
  PyObject *views = hlv_listed_views(container);
  bool ok = views != NULL;
  for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(views); ++i) {
    PyObject *view = PyList_GET_ITEM(views, i);
    SwigPyObject *sobj = SWIG_Python_GetSwigThis(view);
    if (sobj->ptr == container)
      continue;
    auto kind = hlv_view_kinds().find(sobj->ty);
    try {
      if (kind == hlv_view_kinds().end())
        throw std::logic_error("a view of a type that cannot be copied");
      prepared.emplace_back();
      HlvPreparedView &p = prepared.back();
      p.free = kind->second.free;
      p.copy = kind->second.copy(sobj->ptr);
      p.element = sobj->ptr;
      p.view = view;
      Py_INCREF(view);
      ok = hlv_prepare_views(sobj->ptr, p.inner);
    } catch (...) {
      set_python_error_from_current_exception();
      ok = false;
    }
  }
  Py_XDECREF(views);
  return ok;
}

// Declared in a wrapper before a call that may move or free the elements of `container`:
// once the call is over, whether it succeeded or not, the views into elements that are no
// longer where they were (a new storage, or beyond the new size) take the copies made
// before the call; the others keep looking into the container.
template <typename Container>
class HlvMovingElements {
  Container *container;
  std::uintptr_t begin_before;
  std::vector<HlvPreparedView> prepared;
  bool is_ready;

  static std::uintptr_t begin_of(Container &c)
  {
    return c.size() ? reinterpret_cast<std::uintptr_t>(&hlv_element_at(c, 0)) : 0;
  }

  bool still_inside(const void *element) const
  {
    const std::uintptr_t begin = begin_of(*container), at = reinterpret_cast<std::uintptr_t>(element);
    const std::size_t bytes = sizeof(hlv_element_at(*container, 0));
    return begin != 0 && begin == begin_before && at >= begin && at < begin + container->size() * bytes;
  }

public:
  explicit HlvMovingElements(Container *c)
    : container(c), begin_before(begin_of(*c)), is_ready(hlv_prepare_views(c, prepared)) {}
  HlvMovingElements(const HlvMovingElements &) = delete;
  ~HlvMovingElements()
  {
    if (!is_ready)
      return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (HlvPreparedView &p : prepared)
      if (!still_inside(p.element))
        p.detach();
    PyErr_Restore(type, value, traceback);
  }
  bool ready() const { return is_ready; }
};
%}

// `self` of value classes.  In a destructor ($disown set) None is accepted and only an
// owning pointer object gives its object up; everywhere else a missing object is refused.
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if ($disown) {
    const int released = argp ? hlv_release_value($input, argp) : 0;
    if (released < 0) SWIG_fail;
    if (!released) argp = 0;
  } else if (!argp) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}

// `self` of shared classes: as the standard shared-pointer conversion (a derived proxy
// gives a temporary holder of this class), with the same rules for destructors and for a
// missing object.  The destructor deletes `smartarg`, the holder that hlv_release_holder
// hands it.
%define HLV_SHARED_SELF(CONST, TYPE...)
%typemap(in, noblock=1) CONST TYPE *self (void *argp = 0, int res = 0, std::shared_ptr< CONST TYPE > tempshared, std::shared_ptr< CONST TYPE > *smartarg = 0) {
  {
    int newmem = 0;
    res = SWIG_ConvertPtrAndOwn($input, &argp, $descriptor(std::shared_ptr< TYPE > *), %convertptr_flags, &newmem);
    if (!SWIG_IsOK(res)) {
      %argument_fail(res, "$type", $symname, $argnum);
    }
    if (newmem & SWIG_CAST_NEW_MEMORY) {
      tempshared = *%reinterpret_cast(argp, std::shared_ptr< CONST TYPE > *);
      delete %reinterpret_cast(argp, std::shared_ptr< CONST TYPE > *);
      $1 = %const_cast(tempshared.get(), $1_ltype);
    } else {
      smartarg = %reinterpret_cast(argp, std::shared_ptr< CONST TYPE > *);
      if ($disown && smartarg) smartarg = hlv_release_holder($input, smartarg);
      $1 = %const_cast((smartarg ? smartarg->get() : 0), $1_ltype);
    }
    if (!$1 && !($disown)) {
      %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
    }
  }
}
%enddef

// A reference argument of a shared class: a released proxy (empty holder) is refused like
// None.
%define HLV_SHARED_REFERENCE(CONST, TYPE...)
%typemap(check, noblock=1) CONST TYPE & {
  if (!$1) { %argument_nullref("$type", $symname, $argnum); }
}
%enddef

%define HLV_SHARED_CLASS(TYPE...)
%shared_ptr(TYPE)
HLV_SHARED_SELF(, TYPE)
HLV_SHARED_SELF(const, TYPE)
HLV_SHARED_REFERENCE(, TYPE)
HLV_SHARED_REFERENCE(const, TYPE)
%enddef

// In-place operators change the object of `self` and hand back that same Python object:
// no second owner, no view that could outlive it.  Declare them with %extend under their
// Python names (`X &__imul__(X const &b) { return *$self *= b; }`); SWIG's own wrapping of
// the C++ operators moves ownership to the result, so they are left out.
%ignore *::operator+=;
%ignore *::operator-=;
%ignore *::operator*=;
%ignore *::operator/=;
%typemap(out, noblock=1) SWIGTYPE &__imul__, SWIGTYPE &__itruediv__, SWIGTYPE &__iadd__, SWIGTYPE &__isub__ {
  $result = swig_obj[0];
  Py_INCREF($result);
}

// METHOD returns a reference or pointer into the object of `self`: its proxy does not own
// the object and keeps `self` alive as long as it lives.
%define HLV_VIEW_INTO_SELF(TYPE, METHOD)
%typemap(out, noblock=1) TYPE &METHOD, TYPE *METHOD {
  $result = hlv_view_of($1, $descriptor, swig_obj[0], arg1);
  if (!$result) SWIG_fail;
}
%enddef

// METHOD can move or free the elements of `self`: the views into those it moved or freed
// take copies of them (made before the call).
// A method with error handling of its own uses the first part in its HLV_GUARDED.
%define HLV_VIEWS_FOLLOW_MOVES
HlvMovingElements< std::remove_pointer_t< decltype(arg1) > > moving(arg1);
if (!moving.ready()) SWIG_fail;
%enddef
%define HLV_MOVES_ELEMENTS(METHOD)
%exception METHOD HLV_GUARDED(HLV_VIEWS_FOLLOW_MOVES,)
%enddef
