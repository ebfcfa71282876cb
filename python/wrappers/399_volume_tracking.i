// Time-domain tracking through a Volume from Python (the calls themselves are declared in
// volume/Volume.hh, wrapped by 400_volume.i).  A run gives up the interpreter lock: the
// beam, bunch and options it reads are copies taken while the lock is still held, and
// the volume refuses edits from other threads while it runs.  A Python override (a
// UserField in the volume, a UserEffect) that raised ends the run with its own error.
%define HLV_VOLUME_TRACKING_RUN(METHOD)
HLV_RELEASES_GIL(METHOD)
%exception METHOD HLV_GUARDED(const std::shared_ptr<Element> keep_volume = arg1->shared_from_this();,)
%enddef
HLV_VOLUME_TRACKING_RUN(Volume::track)
HLV_VOLUME_TRACKING_RUN(Volume::btrack)

// A train or bunch returned by value moves into its new Python object.
%typemap(out, noblock=1) Bunch6dT, BeamT {
  $result = SWIG_NewPointerObj(new $1_ltype(std::move($1)), $&descriptor, SWIG_POINTER_OWN);
}

%define HLV_TRACKED_COPY(TYPE, NAME)
%typemap(in, noblock=1) const TYPE &NAME (void *argp = 0, int res = 0, TYPE copy) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) { %argument_nullref("$type", $symname, $argnum); }
  copy = *%reinterpret_cast(argp, $ltype);
  $1 = &copy;
}
%enddef
HLV_TRACKED_COPY(Beam, VOLUME_TRACKED_BEAM)
HLV_TRACKED_COPY(BeamT, VOLUME_TRACKED_BEAMT)
HLV_TRACKED_COPY(Bunch6dT, VOLUME_TRACKED_BUNCHT)
%apply const Beam &VOLUME_TRACKED_BEAM { const Beam &beam };
%apply const BeamT &VOLUME_TRACKED_BEAMT { const BeamT &beam };
%apply const Bunch6dT &VOLUME_TRACKED_BUNCHT { const Bunch6dT &bunch };
// That copy of a train or bunch in time is the wrapper's own: it moves into the run
// instead of being copied once more.
%define HLV_VOLUME_MOVES_ITS_COPY(METHOD, BACKWARD)
%feature("action") Volume::METHOD(BeamT const &) { result = arg1->track_train(std::move(*arg2), nullptr, BACKWARD); }
%feature("action") Volume::METHOD(BeamT const &, TrackingOptions const &) {
  result = arg1->track_train(std::move(*arg2), arg3, BACKWARD);
}
%feature("action") Volume::METHOD(Bunch6dT const &) { result = arg1->track_bunch(std::move(*arg2), nullptr, BACKWARD); }
%feature("action") Volume::METHOD(Bunch6dT const &, TrackingOptions const &) {
  result = arg1->track_bunch(std::move(*arg2), arg3, BACKWARD);
}
%enddef
HLV_VOLUME_MOVES_ITS_COPY(track, false)
HLV_VOLUME_MOVES_ITS_COPY(btrack, true)
%apply const Bunch6d &TRACKED_COPY { const Bunch6d &bunch };
%typemap(check, noblock=1) const TrackingOptions &options (TrackingOptions options_copy) {
  if (!$1) { %argument_nullref("$type", $symname, $argnum); }
  options_copy = *$1;
  $1 = &options_copy;
}
