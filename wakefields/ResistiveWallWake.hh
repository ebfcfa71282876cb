#pragma once
// The resistive-wall wake of a round pipe of radius b [m] whose wall has the conductivity
// sigma [S/m] (constant: no frequency dependence, no relaxation time).  With
// s0^3 = 2 b^2 / (Z0 sigma), behind the source:
//   |s| <= 10 s0: the exact short-range forms, through integrals evaluated by exp-sinh
//                 quadrature; w_long(0-) = Z0 c / (pi b^2), halved at s = 0; w_transv(0) = 0;
//   |s| >  10 s0: the long-range forms
//                 w_long   = -(c / (4 pi b)) sqrt(Z0 / (pi sigma)) |s|^-3/2        [V/pC/m]
//                 w_transv = -(c / (pi b^3)) sqrt(Z0 / (pi sigma)) |s|^-1/2 / 1000  [V/pC/m/mm]
// (both in the library's units, per pC).  Both are 0 ahead of the source.
//
// The wall can be named instead: "aluminum"/"aluminium" 3.5e7, "carbon" 1e5, "graphite"
// 2.5e6, "iron" 9.929e6, "stainless-steel" 1e6, "copper" 5.8e7 S/m, in any case; another
// name takes 5.8e7 S/m (copper) with a warning that says so.  A wake made without a
// radius takes, at each force computation, sqrt(rx ry) of its element's aperture (1 mm
// when the element has none), and lets it go again afterwards, also when the computation
// fails.
//
// Forces: the binned convolution of each bunch; a lone particle (or the one selected
// particle of a bunch) feels its own w_long(0), half the wake it leaves, Z0 c / (2 pi b^2),
// as each of two particles at one point feels half of the pair's; a Beam of several
// bunches gets each bunch's own wake plus the centroid wakes of the bunches ahead.
// Each bin feels the wakes averaged over the distances it spans (WakeKernel.hh): within
// s0 of the source they fall from Z0 c / (pi b^2) far below a bin's width, and their
// value at a bin's distance would count the whole bin there (a bunch of 0.3 mm in a 5 mm
// copper pipe lost some 40 times its loss at the default bins).  The averages of a kick
// are computed on the thread pool and kept while the bunch length, the bin count and the
// radius repeat.
//
// Refused at construction (error line, then HLV::ConstructionFailure; Python:
// RuntimeError): a radius or conductivity that is not a positive finite number, and a pipe
// whose wakes are not finite numbers (b^2, b^4 or s0^3 beyond the doubles: a radius below
// about 1e-77 m or above 1e77 m).  The wake made without arguments has no pipe; it, a wake
// without radius that has no element, and one whose element's aperture gives such a pipe
// throw std::domain_error when a wake is asked of them (a run ends with its error line).
#include "wakefields/BinnedWake.hh"

#include <limits>
#include <string>

class ResistiveWallWake : public BinnedWake {
public:
  ResistiveWallWake();
  explicit ResistiveWallWake(double sigma);
  ResistiveWallWake(double radius, double sigma);
  ResistiveWallWake(double radius, std::string material);
  explicit ResistiveWallWake(std::string material);

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ResistiveWallWake>(*this); }

  double w_long(double s) const override;
  double w_transv(double s) const override;

  using BinnedWake::compute_force;
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector()) override
  {
    return own_and_centroid_wakes(F, beam, S_mm, dS_mm, selector);
  }
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override
  {
    return compute_force_(F, bunch, selector);
  }
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override
  {
    return compute_force_(F, bunch, selector);
  }

#ifndef SWIG
  double get_radius() const { return radius; }
  double get_sigma() const { return sigma; }

protected:
  void prepare_train() override { train_took_radius = take_radius(); }
  void finish_train() noexcept override;
  void sample(double delta) override;
  WakeShape wake_shape() const override;
#endif

private:
  double radius = std::numeric_limits<double>::quiet_NaN();   // m; NaN: the element's
  double sigma = 0.0;                                          // S/m
  bool train_took_radius = false;
  // The kernel in binning is that of (delta, radius, sigma, nbins) when valid.
  struct SampleKey {
    double delta = 0.0, radius = 0.0, sigma = 0.0;
    size_t nbins = 0;
    bool valid = false;
  } samples_of;

  // The element's radius when none is given; true when it was taken.
  bool take_radius();
  // Throws std::domain_error when the pipe is not defined; returns s0^3 [m^3].
  double s0_cubed() const;
  template <typename BUNCH>
  BUNCH compute_force_(MatrixNd &F, const BUNCH &bunch, const ParticleSelector &selector);
};
