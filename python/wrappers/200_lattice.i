// Beam lines along S: Lattice (an element holding placed elements) and Lattice_view (a
// stretch of one).  Tracking gives up the interpreter lock: what a run reads is its own
// copy of the beam, and the lattice refuses edits from other threads while it runs.
%{
#include "lattice/Lattice.hh"
#include "lattice/Lattice_view.hh"
#include "lattice/Stretch.hh"
%}

HLV_ELEMENT_CLASS(Lattice)
HLV_SHARED_CLASS(Lattice_view)

// The list of element kinds that the typed queries of lattices and volumes expand.
%include "element/ElementKinds.hh"

// A tracking run.  KEEP runs with the lock held, before the lock is given up: it takes
// what the run must keep alive (another thread may release the proxies meanwhile).  A
// Python override that failed inside the run ends it: the beam tracked so far is
// returned, the override's error printed with its traceback (HLV_GUARDED).
%define HLV_TRACKING_RUN(METHOD, KEEP)
HLV_RELEASES_GIL(METHOD)
%exception METHOD HLV_GUARDED(KEEP,)
%enddef
HLV_TRACKING_RUN(Lattice::track, const std::shared_ptr<Element> keep_lattice = arg1->shared_from_this();)
HLV_TRACKING_RUN(Lattice::btrack, const std::shared_ptr<Element> keep_lattice = arg1->shared_from_this();)
HLV_TRACKING_RUN(Lattice::get_response_matrix, const std::shared_ptr<Element> keep_lattice = arg1->shared_from_this();)
HLV_TRACKING_RUN(Lattice::orbit_correction, const std::shared_ptr<Element> keep_lattice = arg1->shared_from_this();)
HLV_TRACKING_RUN(Lattice::autophase, const std::shared_ptr<Element> keep_lattice = arg1->shared_from_this();)
HLV_TRACKING_RUN(Lattice_view::track, Lattice_view view_copy(*arg1); arg1 = &view_copy;)
HLV_TRACKING_RUN(Lattice_view::autophase, Lattice_view view_copy(*arg1); arg1 = &view_copy;)

// A bunch to track is copied while the lock is held: the run never reads the caller's
// object, which another thread could change meanwhile.  The tracking calls take their
// bunch or beam by value: that copy moves into the run, and the result moves out into
// the new Python object.
%typemap(out, noblock=1) Bunch6d, Beam {
  $result = SWIG_NewPointerObj(new $1_ltype(std::move($1)), $&descriptor, SWIG_POINTER_OWN);
}
%define HLV_MOVES_ITS_COPY(METHOD, TYPE, CALL)
%feature("action") METHOD(TYPE) { result = arg1->CALL(std::move(arg2)); }
%enddef
HLV_MOVES_ITS_COPY(Lattice::track, Beam, track)
HLV_MOVES_ITS_COPY(Lattice::btrack, Beam, btrack)
HLV_MOVES_ITS_COPY(Lattice_view::track, Bunch6d, track)
HLV_MOVES_ITS_COPY(Lattice_view::track, Beam, track)
%typemap(in, noblock=1) const Bunch6d &TRACKED_COPY (void *argp = 0, int res = 0, Bunch6d copy) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) { %argument_nullref("$type", $symname, $argnum); }
  copy = *%reinterpret_cast(argp, $ltype);
  $1 = &copy;
}
%apply const Bunch6d &TRACKED_COPY { const Bunch6d &bunch };

// A bunch tracked through a lattice is not copied first: the run's first element reads it
// while the lock is still held (Lattice::track_reading, which tells why that is safe), and
// the lock is given up once it is read no more.  The lock is taken back when the call
// ends, also by an exception, before any error handler runs.
%{
#include <optional>

class HlvLockHandOff {
public:
  void give_up()
  {
    if (!unlocked)
      unlocked.emplace();
  }

private:
  std::optional<HlvUnlocked> unlocked;
};

// A bunch of at most one chunk is copied first, as every other run's: its copy is cheap,
// and the read in the first pass costs a small call more in set-up than it saves.
static Bunch6d hlv_track_reading(Lattice &lattice, const Bunch6d &bunch, bool backward)
{
  HlvLockHandOff lock;
  if (bunch.size() <= StretchRun::chunk_size) {
    Bunch6d copy(bunch);
    lock.give_up();
    return backward ? lattice.btrack(std::move(copy)) : lattice.track(std::move(copy));
  }
  const std::function<void()> read_done = [&lock] { lock.give_up(); };
  return lattice.track_reading(bunch, backward, read_done);
}
%}
%ignore Lattice::track_reading;
// The bunch argument of Lattice's track and btrack (applied to Lattice.hh alone, below):
// converted without a copy, its address left in the typemap's local `caller`, which SWIG
// names after the argument's number (caller2).
%typemap(in, noblock=1) Bunch6d READ_BY_THE_RUN (void *argp = 0, int res = 0, const Bunch6d *caller = nullptr) {
  res = SWIG_ConvertPtr($input, &argp, $&descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) { %argument_nullref("$type", $symname, $argnum); }
  caller = %reinterpret_cast(argp, const Bunch6d *);
}
%feature("nothread", "1") Lattice::track(Bunch6d);
%feature("nothread", "1") Lattice::btrack(Bunch6d);
%feature("action") Lattice::track(Bunch6d) { result = hlv_track_reading(*arg1, *caller2, false); }
%feature("action") Lattice::btrack(Bunch6d) { result = hlv_track_reading(*arg1, *caller2, true); }

// The copy constructor (and the Twiss-table one) cannot name the new lattice as its
// elements' parent before the lattice is held by its shared pointer: done right after.
%rename(_adopt_elements) Lattice::adopt_elements;
%pythonappend Lattice::Lattice %{
        self._adopt_elements()
%}

// Element lists.  A typed list (get_quadrupoles, ...) is always a list of proxies of its
// own class, sharing the lattice's elements; a lookup by name gives the element alone
// when exactly one matches, otherwise a list (of most-derived proxies).
%{
template <typename T>
static PyObject *hlv_typed_list(const std::vector<std::shared_ptr<T>> &items, const char *holder_name)
{
  swig_type_info *holder = SWIG_TypeQuery(holder_name);
  if (!holder)
    return PyErr_Format(PyExc_TypeError, "no Python class is wrapped for '%s'", holder_name);
  PyObject *list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  for (size_t i = 0; list && i < items.size(); ++i) {
    PyObject *item = SWIG_NewPointerObj(new std::shared_ptr<T>(items[i]), holder, SWIG_POINTER_OWN);
    if (item)
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    else
      Py_CLEAR(list);
  }
  return list;
}

static PyObject *hlv_lookup_result(const std::vector<std::shared_ptr<Element>> &found)
{
  return found.size() == 1 ? element_to_pyobject(found.front()) : hlv_list_to_pyobject<Element>(found);
}
%}
%define HLV_TYPED_LIST(T)
%typemap(out, noblock=1) std::vector< std::shared_ptr< T > > {
  $result = hlv_typed_list< T >($1, "std::shared_ptr< " #T " > *");
  if (!$result) SWIG_fail;
}
%enddef
// One for each kind of element/ElementKinds.hh.
%define HLV_TYPED_LIST_OF_KIND(name, T, query, misalignment)
HLV_TYPED_LIST(T)
%enddef
HLV_ELEMENT_KINDS(HLV_TYPED_LIST_OF_KIND)
HLV_LINE_KINDS(HLV_TYPED_LIST_OF_KIND)
// But RF elements come back as proxies of their own classes (RF_Field has no instances):
// this later typemap replaces the kind's.
%typemap(out, noblock=1) std::vector< std::shared_ptr< RF_Field > > {
  $result = hlv_list_to_pyobject< Element >(std::vector<std::shared_ptr<Element>>($1.begin(), $1.end()));
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) std::vector< std::shared_ptr< Element > > get_elements_by_name,
                         std::vector< std::shared_ptr< Element > > __getitem__ {
  $result = hlv_lookup_result($1);
  if (!$result) SWIG_fail;
}
%extend Lattice {
  std::vector<std::shared_ptr<Element>> __getitem__(const char *pattern) { return $self->get_elements_by_name(pattern); }
}
%ignore Lattice::recursive_get_elements;
%ignore Lattice::recursive_element_count;
%ignore Lattice::recursive_get_elements_3d;

%rename(__getitem__) Lattice::operator[];
%exception Lattice::operator[] HLV_GUARDED(, catch (const std::out_of_range &e) { SWIG_exception_fail(SWIG_IndexError, e.what()); })

// Records of screens: a list of new owned proxies, one per record.
%define HLV_LIST_OF_VALUES(TYPE)
%typemap(out) std::vector< TYPE > {
  const std::vector< TYPE > &values = $1;
  $result = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!$result) SWIG_fail;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject *item = SWIG_NewPointerObj(new TYPE(values[i]), $descriptor(TYPE *), SWIG_POINTER_OWN);
    if (!item) {
      Py_CLEAR($result);
      SWIG_fail;
    }
    PyList_SET_ITEM($result, static_cast<Py_ssize_t>(i), item);
  }
}
%enddef
HLV_LIST_OF_VALUES(Beam)
HLV_LIST_OF_VALUES(Bunch6d)

// The library's side of placements and runs.
%ignore Lattice::Element_3d;
%ignore Lattice::get_elements_3d;
%ignore Lattice::find_element;
%ignore Lattice::insert_element;
%ignore Lattice::insert_element_after;
%ignore Lattice::remove_element;
%ignore Lattice::replace_element;
%ignore Lattice::contains;
%ignore Lattice::set_offsets_of;
%ignore Lattice::get_offsets_of;
%ignore Lattice::get_S_of;
%ignore Lattice::places_in_sequence;
%ignore Lattice::track_range;
%ignore Lattice::autophase_range;
// Element's autophase (one reference particle) is hidden on every element; the lattice's
// own (a bunch, tracked) is a method of Lattice all the same.
%rename("%s") Lattice::autophase(const Bunch6d &);
%ignore Lattice::operator=;

// a.__assign__(b): a becomes a copy of b, with clones of its elements; a keeps its own
// parent and verbosity.  The result is a Lattice proxy of a that shares it.
%typemap(out, noblock=1) Lattice &__assign__ {
  $result = SWIG_NewPointerObj(new std::shared_ptr<Lattice>(std::static_pointer_cast<Lattice>($1->shared_from_this())),
                               $descriptor(std::shared_ptr< Lattice > *), SWIG_POINTER_OWN);
}
%extend Lattice {
  Lattice &__assign__(const Lattice &other)
  {
    *$self = other;
    return *$self;
  }
}

%apply Bunch6d READ_BY_THE_RUN { Bunch6d bunch };
%include "lattice/Lattice.hh"
%clear Bunch6d bunch;
%include "lattice/Lattice_view.hh"

%clear const Bunch6d &bunch;
