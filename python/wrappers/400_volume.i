// The beam line in 3-D: Volume (elements placed anywhere, their fields summed, tracked in
// time) and TrackingOptions (its tracking settings, which a volume has as its own fields:
// every TrackingOptions accessor takes a Volume too).
%{
#include "volume/TrackingOptions.hh"
#include "volume/Volume.hh"
#include "volume/VolumeRunTimings.hh"
%}

HLV_SHARED_CLASS(TrackingOptions)
// A volume's options are reached as TrackingOptions fields.  While a run holds the volume
// they stay as the run reads them: edits are refused, and reads from other threads too
// (the run writes its phases' values into them); the run's own thread (a Python override
// it calls) may read them.
%{
#include "volume/RunningOptions.hh"

static bool hlv_options_refused(const TrackingOptions *options, const char *symname)
{
  if (!options || !volume_running_with(options))
    return false;
  if (LatticeClaim::runs_on_this_thread == 0 && !parallel_for_detail::inside_parallel_for()) {
    PyErr_Format(PyExc_RuntimeError, "in method '%s': the volume is being tracked by another thread", symname);
    return true;
  }
  if (std::string_view(symname).ends_with("_set")) {
    PyErr_Format(PyExc_RuntimeError, "in method '%s': the options of a volume cannot change while it is being tracked",
                 symname);
    return true;
  }
  return false;
}
%}
// (The field accessors name their first parameter otherwise: every TrackingOptions pointer
// of the class's own wrappers is its self, and the typemap is cleared after them.)
// The guard keeps a run from starting between the check and the access (a run lists its
// volume under the same lock).
%typemap(check, noblock=1) TrackingOptions * (std::unique_lock<std::mutex> options_guard),
                           const TrackingOptions * (std::unique_lock<std::mutex> options_guard) {
  options_guard = running_options_guard();
  if (hlv_options_refused($1, "$symname")) SWIG_fail;
}
HLV_ELEMENT_CLASS(Volume)
// A run gives up the Python lock and writes the volume's records: while another thread
// tracks it, its own methods are refused as well.
%typemap(check, noblock=1) Volume *self, const Volume *self {
  if (hlv_refused_in_foreign_run($1, "$symname", true)) SWIG_fail;
}

// The copy constructor cannot name the new volume as its elements' parent before the
// volume is held by its shared pointer: done right after.
%rename(_adopt_elements) Volume::adopt_elements;
%pythonappend Volume::Volume %{
        self._adopt_elements()
%}

%extend Volume {
  std::vector<std::shared_ptr<Element>> __getitem__(const char *pattern) { return $self->get_elements_by_name(pattern); }
}
%rename(__getitem__) Volume::operator[];
%exception Volume::operator[] HLV_GUARDED(, catch (const std::out_of_range &e) { SWIG_exception_fail(SWIG_IndexError, e.what()); })

// Records of the last run: new owned copies, never views into the volume.
%typemap(out, noblock=1) const Beam &get_beam_at_s0, const Beam &get_beam_at_s1 {
  $result = SWIG_NewPointerObj(new Beam(*$1), $descriptor(Beam *), SWIG_POINTER_OWN);
}
%typemap(out) const std::vector< Beam > &get_beam_at_screens, const std::vector< Beam > &get_beam_at_tt_screens {
  $result = PyList_New(static_cast<Py_ssize_t>($1->size()));
  if (!$result) SWIG_fail;
  for (size_t i = 0; i < $1->size(); ++i) {
    PyObject *item = SWIG_NewPointerObj(new Beam((*$1)[i]), $descriptor(Beam *), SWIG_POINTER_OWN);
    if (!item) {
      Py_CLEAR($result);
      SWIG_fail;
    }
    PyList_SET_ITEM($result, static_cast<Py_ssize_t>(i), item);
  }
}

// The library's side of entries, runs and the elements' own placement calls.
%ignore Volume::Element_3d;
%ignore Volume::SCREEN;
%ignore Volume::RotationMatrix;
%ignore Volume::get_elements_3d;
%ignore Volume::get_bpms_3d;
%ignore Volume::contains;
%ignore Volume::get_elements;
%ignore Volume::element_count;
%ignore Volume::scatter_elements<>;
%ignore Volume::align_elements<>;
%ignore Volume::set_offsets_of;
%ignore Volume::get_offsets_of;
%ignore Volume::remove_element;
%ignore Volume::replace_element;
%ignore Volume::get_S_of;
%ignore Volume::places_in_sequence;
%ignore Volume::get_lost_particles_list;
%ignore Volume::clear_lost_particles;
%ignore Volume::track_beamt;
%ignore Volume::track_train;
%ignore Volume::track_bunch;
%ignore Volume::is_being_tracked;
%ignore Volume::operator=;

// a.__assign__(b): a becomes a copy of b, with clones of its elements and monitors; a
// keeps its own parent.  The result is a Volume proxy of a that shares it.
%typemap(out, noblock=1) Volume &__assign__ {
  $result = SWIG_NewPointerObj(new std::shared_ptr<Volume>(std::static_pointer_cast<Volume>($1->shared_from_this())),
                               $descriptor(std::shared_ptr< Volume > *), SWIG_POINTER_OWN);
}
%extend Volume {
  Volume &__assign__(const Volume &other)
  {
    *$self = other;
    return *$self;
  }
}

%include "volume/TrackingOptions.hh"
%clear TrackingOptions *, const TrackingOptions *;
%include "volume/VolumeRunTimings.hh"
%include "volume/Volume.hh"
