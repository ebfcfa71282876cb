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
//     declare the method with HLV_VIEW_INTO_SELF(ResultType, method).
//
// Still to come with the element framework: the conversion of element and effect results
// into proxies of their most-derived class (element_to_pyobject) and the directors of the
// user classes; they belong in their own files after this one.
%{
#include <new>

// The pointer object, of the chain of `obj` (a proxy or a pointer object), that refers to
// `target`; null when none does (`target` came from a conversion).
static SwigPyObject *hlv_pointer_object_of(PyObject *obj, void *target)
{
  SwigPyObject *sobj = SWIG_Python_GetSwigThis(obj);
  while (sobj && sobj->ptr != target)
    sobj = reinterpret_cast<SwigPyObject *>(sobj->next);
  return sobj;
}

// Destructor of a value class: true when `obj` owned `target`, which the caller then
// destroys; the pointer object no longer owns or refers to it.  False for a view, for a
// pointer object already released and for a target reached through a conversion.
static bool hlv_release_value(PyObject *obj, void *target)
{
  SwigPyObject *sobj = hlv_pointer_object_of(obj, target);
  if (!sobj || !sobj->own)
    return false;
  sobj->own = 0;
  sobj->ptr = 0;
  return true;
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

// The proxy of a view into the object of `owner`; the proxy keeps `owner` alive.
static PyObject *hlv_view_of(void *ptr, swig_type_info *type, PyObject *owner)
{
  PyObject *view = SWIG_NewPointerObj(ptr, type, 0);
  if (!view || view == Py_None)
    return view;
  if (PyObject_SetAttrString(view, "_owner", owner) < 0) {
    // A bare pointer object (its class not registered) cannot hold its owner: a view that
    // could outlive its container is not handed out.
    Py_DECREF(view);
    return NULL;
  }
  return view;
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
    if (argp && !hlv_release_value($input, argp)) argp = 0;
  } else if (!argp) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}

// `self` of shared classes: as the standard shared-pointer conversion (a derived proxy
// gives a temporary holder of this class), with the same rules for destructors and for a
// missing object.  The destructor deletes `smartarg`, the holder that hlv_release_holder
// hands it (without the interpreter lock, like every call).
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
  $result = hlv_view_of(%as_voidptr($1), $descriptor, swig_obj[0]);
  if (!$result) SWIG_fail;
}
%enddef
