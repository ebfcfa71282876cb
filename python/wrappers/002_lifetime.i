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
//     the contents) first detaches the views into them: declare it with
//     HLV_MOVES_ELEMENTS(Class::method).  Releasing an owner detaches them too.
//
// Still to come with the element framework: the conversion of element and effect results
// into proxies of their most-derived class (element_to_pyobject) and the directors of the
// user classes; they belong in their own files after this one.
%{
#include <new>
#include <type_traits>
#include <unordered_map>

static bool hlv_detach_views(void *container, bool all);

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
  if (!sobj || !sobj->own)
    return 0;
  if (!hlv_detach_views(target, true))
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

// How to copy the element of a view, by its SWIG type.
static std::unordered_map<swig_type_info *, void *(*)(const void *)> &hlv_copiers()
{
  static std::unordered_map<swig_type_info *, void *(*)(const void *)> copiers;
  return copiers;
}

template <typename T>
static void *hlv_copy_of(const void *element)
{
  return new T(*static_cast<const T *>(element));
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
  const bool still = sobj && !sobj->own && sobj->ptr;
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

// A new view of `element`, listed in `views`; the view keeps `owner` alive.
template <typename T>
static PyObject *hlv_new_view(T *element, swig_type_info *type, PyObject *owner, PyObject *views)
{
  typedef typename std::remove_const<T>::type Element;
  try {
    hlv_copiers().emplace(type, &hlv_copy_of<Element>);
  } catch (...) {
    set_python_error_from_current_exception();
    return NULL;
  }
  PyObject *view = SWIG_NewPointerObj(const_cast<Element *>(element), type, 0);
  if (!view || view == Py_None)
    return view;
  // A bare pointer object (its class not registered) cannot hold its owner: a view that
  // could outlive its container is not handed out.
  PyObject *ref = PyObject_SetAttrString(view, "_owner", owner) < 0 ? NULL : PyWeakref_NewRef(view, NULL);
  const bool listed = ref && PyList_Append(views, ref) == 0;
  Py_XDECREF(ref);
  if (!listed || (hlv_time_to_sweep(PyList_GET_SIZE(views)) && hlv_sweep_references(views) < 0)) {
    Py_DECREF(view);
    return NULL;
  }
  return view;
}

// The proxy of a view of `element`, inside the object `container` of `owner`.
template <typename T>
static PyObject *hlv_view_of(T *element, swig_type_info *type, PyObject *owner, void *container)
{
  PyObject *views = hlv_views_into(container);
  if (!views)
    return NULL;
  PyObject *view = hlv_new_view(element, type, owner, views);
  Py_DECREF(views);
  return view;
}

// The view owns a copy of its element from now on and no longer keeps its owner alive.
static bool hlv_take_copy(PyObject *view, SwigPyObject *sobj)
{
  auto copier = hlv_copiers().find(sobj->ty);
  if (copier == hlv_copiers().end()) {
    PyErr_SetString(PyExc_SystemError, "a view of a type that cannot be copied");
    return false;
  }
  try {
    sobj->ptr = copier->second(sobj->ptr);
  } catch (...) {
    set_python_error_from_current_exception();
    return false;
  }
  // An owning pointer object holds a reference to the module's type table, which it drops
  // when freed (the runtime's rule for objects made owning).
  sobj->own = SWIG_POINTER_OWN;
  Py_XINCREF(Swig_Capsule_global);
  if (PyObject_DelAttrString(view, "_owner") < 0)
    PyErr_Clear();
  return true;
}

// Detaches one listed view, the views into it first; a view of the container itself (at
// `container`) stays unless `all`.
static bool hlv_detach_one(PyObject *ref, void *container, bool all)
{
  PyObject *view = hlv_referent(ref);
  SwigPyObject *sobj = view ? SWIG_Python_GetSwigThis(view) : NULL;
  bool ok = true;
  if (sobj && !sobj->own && sobj->ptr) {
    if (sobj->ptr != container)
      ok = hlv_detach_views(sobj->ptr, true) && hlv_take_copy(view, sobj);
    else if (all)
      ok = hlv_take_copy(view, sobj);
  }
  Py_XDECREF(view);
  return ok;
}

// Before the elements of the container at `container` move or are freed (the container
// itself too when `all`): its views take copies of their elements.  False with a Python
// error set; the views not yet detached then stay listed.
static bool hlv_detach_views(void *container, bool all)
{
  if (!hlv_views || PyDict_GET_SIZE(hlv_views) == 0)
    return true;
  PyObject *key = PyLong_FromVoidPtr(container);
  PyObject *refs = key ? PyDict_GetItemWithError(hlv_views, key) : NULL;
  Py_XDECREF(key);
  if (!refs)
    return !PyErr_Occurred();
  // Detaching runs Python code (an owner let go of may be freed): the list is read from a
  // copy, and views listed meanwhile stay.
  Py_INCREF(refs);
  PyObject *listed = PyList_GetSlice(refs, 0, PyList_GET_SIZE(refs));
  bool ok = listed != NULL;
  for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(listed); ++i)
    ok = hlv_detach_one(PyList_GET_ITEM(listed, i), container, all);
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (hlv_sweep_references(refs, false) < 0)
    PyErr_Clear();  // the detached views stay listed, and are passed over from now on
  PyErr_Restore(type, value, traceback);
  Py_XDECREF(listed);
  Py_DECREF(refs);
  return ok;
}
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

// METHOD can move or free the elements of `self`: the views into them take copies first.
%define HLV_MOVES_ELEMENTS(METHOD)
%exception METHOD HLV_GUARDED(if (!hlv_detach_views(arg1, false)) SWIG_fail;,)
%enddef
