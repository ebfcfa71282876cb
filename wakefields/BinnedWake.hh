#pragma once
// What the wake effects built on the binned convolution (WakeBinning.hh) have in common:
// the bin count, the work storage, and the force on a train as each bunch's own wake plus
// the centroid wakes of the bunches ahead of it.
#include "element/CollectiveEffect.hh"
#include "wakefields/CentroidWakes.hh"
#include "wakefields/WakeBinning.hh"
#include "wakefields/WakeKernel.hh"

class BinnedWake : public CollectiveEffect {
public:
  using CollectiveEffect::compute_force;

  // Number of longitudinal bins of the convolution (default 63).  0 puts the whole bunch
  // in one bin, which feels the wakes at s = 0 only.  A count whose work storage no
  // memory can hold is refused (std::bad_alloc; Python: MemoryError).
  void set_nbins(size_t n) { binning.set_nbins(n); }

  // Longitudinal wake [V/pC/m] and transverse dipole wake [V/pC/m per mm of source
  // offset] at the distance s [m] from a source, s < 0 behind it; 0 ahead of it.
  virtual double w_long(double s) const = 0;
  virtual double w_transv(double s) const = 0;

#ifndef SWIG
  const WakeKickTimings &get_kick_timings() const { return binning.get_kick_timings(); }

protected:
  WakeBinning binning;

  // Around the bunches of one train: what the wakes need for the whole train (a radius
  // read from the owner) is taken once before the first bunch and given back after the
  // last, also when a bunch fails.
  virtual void prepare_train() {}
  // Fills binning.wake_long, wake_x (and wake_y for an effect whose planes differ) with
  // the kernel of nodes delta [m] apart, k = 0 .. nbins: each wake averaged over the
  // distances between the charges around a node and those k nodes ahead (WakeKernel.hh).
  // A long fill answers Ctrl-C.
  virtual void sample(double delta);
  // What the averages must resolve of this effect's wakes, as they are at the moment.
  virtual WakeShape wake_shape() const = 0;
  WakeKernel kernel;

  // The force on one bunch: none on an empty bunch; a lone particle feels its own wake at
  // s = 0 when lone_self_wake (else a zero row), and so does the one finite selected
  // particle of a larger bunch; two or more take the binned convolution, in one bin when
  // they cannot be binned for want of length (WakeBinning::convolve).  A selected particle
  // that is not finite gets a NaN row.
  template <typename BUNCH>
  BUNCH binned_force(MatrixNd &F, const BUNCH &bunch, const ParticleSelector &selector, const WakeTerms &terms,
                     bool lone_self_wake)
  {
    const size_t N = bunch.size();
    if (N >= 2) {
      binning.convolve(F, bunch, selector, terms, lone_self_wake, [this](double delta) { sample(delta); });
      return BUNCH(0);
    }
    F = MatrixNd(Eigen::Index(N), 3, 0.0);
    if (N == 1 && selector(bunch.get_particle(0))) {
      const auto &p = bunch.get_particle(0);
      if (!finite_particle(p))
        F.setConstant(std::numeric_limits<double>::quiet_NaN());
      else if (lone_self_wake)   // rounded as the one bin of a bunch of no length is
        F(0, 2) = (-p.Q * 1e-6) * (wake_binning::charge_pC(p) * w_long(0.0));
    }
    return BUNCH(0);
  }

  virtual void finish_train() noexcept {}

  // F[b] = the own wake of bunch b (its Bunch6d form), plus the centroid wakes of the
  // other bunches through w_long and w_transv.
  Beam own_and_centroid_wakes(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                              const ParticleSelector &selector);
#endif
};
