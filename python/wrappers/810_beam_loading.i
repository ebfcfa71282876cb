// Beam loading: BeamLoading (a travelling- or standing-wave structure on a mesh of its
// cells, tracked along S or in time) and BeamLoadingSW (a standing-wave cavity tracked in
// time).  Both are collective effects: attach them to the element of the structure with
// Element.add_collective_effect.
//
// Their own compute_force takes a force object of the library (MatrixNd, or a valarray of
// them, for a beam), which scripts do not make: CollectiveEffect.compute_force(effect,
// bunch, S_mm, dS_mm) returns [forces, bunch] for any effect.  Refusals of the
// constructors, solvers and setters raise RuntimeError carrying the message they wrote.
%{
#include "rf/RF_Field.hh"
#include "wakefields/BeamLoading.hh"
#include "wakefields/BeamLoadingSW.hh"
%}

// The selector forms in time are the library's: from Python the time forms select the
// alive particles.
%ignore BeamLoading::compute_force(MatrixNd &, const Bunch6dT &, double, const ParticleSelector &);
%ignore BeamLoading::compute_force(std::valarray< MatrixNd > &, const BeamT &, double, const ParticleSelector &);
%ignore BeamLoadingSW::compute_force(MatrixNd &, const Bunch6dT &, double, const ParticleSelector &);
%ignore BeamLoadingSW::compute_force(std::valarray< MatrixNd > &, const BeamT &, double, const ParticleSelector &);
%ignore BeamLoading::prepare_mesh;
%ignore BeamLoading::clone;
%ignore BeamLoadingSW::clone;

HLV_EFFECT_CLASS(BeamLoading)
%include "wakefields/BeamLoading.hh"
HLV_EFFECT_CLASS(BeamLoadingSW)
%include "wakefields/BeamLoadingSW.hh"
