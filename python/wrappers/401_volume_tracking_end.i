// The copies of 399_volume_tracking.i (beams, bunches, options) are for the volume's tracking
// calls only.
%clear const Beam &beam;
%clear const BeamT &beam;
%clear const Bunch6dT &bunch;
%clear const TrackingOptions &options;
%clear const Frame &start;
