#pragma once
// A wake given as two tables: node k of each holds the wake k hz behind the source
// (W_transv in V/pC/m per mm of source offset, W_long in V/pC/m), read between nodes
// linearly (MESH = Mesh1d_LINT; Python Wakefield_1d) or by a cubic B-spline with the
// nodes as control points (Mesh1d_CINT; Python Wakefield_1d_CINT).  Sign of W_transv: a
// source offset by +x pulls a particle behind it towards +x where W_transv is negative (the
// wake of an iris structure or a pipe, -w_transv of the other common convention); a table
// written with that other sign, positive behind the source, pushes the trailing particle
// away from the source's offset.  Beyond the last node,
// and ahead of the source, the wake is 0.  The forms with one table set the transverse
// one; their longitudinal wake is 0 everywhere.
//
// At s = 0 (the source itself) each wake is half of node 0: a charge feels half the field
// it leaves right behind it, as the charge of a bin feels the wake averaged over the half
// bin ahead of it when the bins shrink.  Just behind the source the table reads node 0
// whole.
//
// Forces: the binned convolution of each bunch with the two wakes; a lone particle feels
// its own wake w_long(0) = W_long(0) / 2.  A Beam of several bunches gets each bunch's own
// wake plus the centroid wakes of the bunches ahead of it.  A BeamT gets each bunch's own
// wake only: bunches held at a common time do not see each other.
//
// Refused (error line, then HLV::ConstructionFailure; Python: RuntimeError): a table
// holding a value that is not a finite number, a spacing hz that is not a positive finite
// number (set_hz refuses it too, with std::invalid_argument, and keeps its hz).
#include "wakefields/BinnedWake.hh"

#include "src-numtools/TMesh1d.hh"

#include <algorithm>

template <typename MESH>
class Wakefield_1d : public BinnedWake {
public:
  Wakefield_1d(const Mesh1d &Wt, const Mesh1d &Wl, double hz, size_t nbins = 63);
  Wakefield_1d(const Mesh1d &Wt, double hz, size_t nbins = 63);
  explicit Wakefield_1d(size_t nbins = 63);

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<Wakefield_1d>(*this); }

  // Table spacing [m].  The forms without tables start with 0.
  void set_hz(double h);
  double get_hz() const { return hz; }

  // The longitudinal wake [V/pC/m] at the distance s [m] from the source, s < 0 behind
  // it: W_long read at node -s / hz.  At s = 0 it is half of node 0 (a charge feels half
  // the field it leaves), just behind the source node 0 whole; 0 ahead of the source,
  // beyond the last node, for a NaN s, and everywhere for the forms with one table.
  double w_long(double s) const override { return lookup(W_long, s); }
  // The transverse dipole wake [V/pC/m per mm of source offset] at the distance s [m]
  // from the source, s < 0 behind it: W_transv read at node -s / hz.  At s = 0 it is half
  // of node 0, just behind the source node 0 whole; 0 ahead of the source, beyond the
  // last node and for a NaN s.
  double w_transv(double s) const override { return lookup(W_transv, s); }

  using BinnedWake::compute_force;
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector()) override
  {
    return own_and_centroid_wakes(F, beam, S_mm, dS_mm, selector);
  }
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override
  {
    return binned_force(F, bunch, selector, WakeTerms(), true);
  }
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override
  {
    return binned_force(F, bunch, selector, WakeTerms(), true);
  }

#ifndef SWIG
protected:
  // Polynomials between the nodes, 0 beyond the last.
  WakeShape wake_shape() const override
  {
    WakeShape shape;
    shape.step = hz;
    shape.end = static_cast<double>(std::max<size_t>({W_transv.size(), W_long.size(), 1}) - 1) * hz;
    shape.polynomial = true;
    return shape;
  }
#endif

private:
  MESH W_transv, W_long;
  double hz = 0.0;

  // s = 0 reads half of node 0 whatever hz is (the table-less forms' 0 included).
  double lookup(const MESH &W, double s) const
  {
    if (s > 0.0 || std::isnan(s))
      return 0.0;
    return s == 0.0 ? 0.5 * W(0.0) : W(-s / hz);
  }
  void check_tables() const;
};

extern template class Wakefield_1d<Mesh1d_LINT>;
extern template class Wakefield_1d<Mesh1d_CINT>;
