// Autophase and the reference trajectory of a Volume from Python (declared in
// volume/Volume.hh, wrapped by 400_volume.i).  They track through the volume, so they give
// up the interpreter lock as its tracking calls do, on copies of what they read.
HLV_VOLUME_TRACKING_RUN(Volume::autophase)
HLV_VOLUME_TRACKING_RUN(Volume::get_path_length)
HLV_VOLUME_TRACKING_RUN(Volume::get_frame_from_tracking)
HLV_VOLUME_TRACKING_RUN(Volume::put_screen_frames)
HLV_VOLUME_TRACKING_RUN(Volume::set_s0(const Bunch6dT &, double))
HLV_VOLUME_TRACKING_RUN(Volume::set_s1(const Bunch6dT &, double))
HLV_VOLUME_TRACKING_RUN(Volume::set_s0_from_s1)
HLV_VOLUME_TRACKING_RUN(Volume::set_s1_from_s0)
HLV_TRACKED_COPY(Frame, VOLUME_TRACKED_FRAME)
%apply const Frame &VOLUME_TRACKED_FRAME { const Frame &start };

// Element's autophase (one reference particle) is hidden on every element; the volume's
// own forms, that one included, are methods of Volume all the same.
%rename("%s") Volume::autophase;
%ignore Volume::make_reference_bunch;
HLV_LIST_OF_VALUES(Frame)
