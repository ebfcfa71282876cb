#pragma once
// Damped transverse dipole modes left in an accelerating structure by a passing charge.
// Matrices A [V/pC/m/mm], f1 [GHz], Q and polarization [deg] of one shape: row r holds the
// modes of section r of R equal sections along the structure, column m one mode.  The
// wake of the modes of one row at s < 0 [m] (0 for s >= 0):
//   w_x(s) = sum_m A exp(pi s / (Q lambda)) sin(2 pi s / lambda) p_x,  lambda = c / f1,
// p_x = cos(polarization), p_y = sin(polarization), both 1 for a NaN polarization; a mode
// with NaN A, f1 or Q, or Q = 0, is off.  w_transv is the polarization-free wake averaged
// over the rows (0 without rows).
//
// The row of a kick: u = R (S - S0) / (S1 - S0) with S [m] the kick's position, or
// u = R S / length of the element when S1 = -1 (which needs the element: without one,
// std::logic_error "the element associated with this collective effect no longer
// exists"); the row floor(u) kept within [0, R - 1].
//
// Forces, transverse only: a bunch alone gets the binned convolution of its dipoles with
// w_x and w_y (a lone particle nothing); in a Beam of two or more bunches every bunch gets
// only the centroid wakes of the bunches ahead.  A Bunch6dT (and every bunch of a BeamT)
// gets zero forces and the error line "Long-range wakefields cannot be used with Bunch6dT".
//
// Matrices of different shapes are refused with ShapeError "in LongRangeWakefield(), A,
// f1, Q, and polarization must be matrices with the same size", followed by the shapes.
#include "wakefields/BinnedWake.hh"

#include <vector>

class LongRangeWakefield : public BinnedWake {
public:
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, const MatrixNd &polarization,
                     double S0, double S1);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, const MatrixNd &polarization);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, double S0, double S1);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q);

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<LongRangeWakefield>(*this); }

  // The wakes of the current row [V/pC/m/mm].
  double w_x(double s) const { return row_wake(s, X); }
  double w_y(double s) const { return row_wake(s, Y); }
  double w_transv(double s) const override;
  double w_long(double) const override { return 0.0; }

  using BinnedWake::compute_force;
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;

#ifndef SWIG
protected:
  void sample(double delta) override;
  WakeShape wake_shape() const override;
#endif

private:
  enum Plane { X, Y, NONE };
  MatrixNd A, f1, Q, polarization;
  double S0 = 0.0, S1 = -1.0;   // m
  // The modes of the current row, with the constants of each.
  struct Mode {
    double A, damping, wavenumber;   // V/pC/m/mm, 1/m, 1/m
    double px, py;                   // plane factors
  };
  std::vector<Mode> modes;

  // The modes of row r that act, into `out`.
  void modes_of(Eigen::Index r, bool with_polarization, std::vector<Mode> &out) const;
  static double mode_sum(const std::vector<Mode> &modes, double s, Plane plane);
  double row_wake(double s, Plane plane) const { return s >= 0.0 ? 0.0 : mode_sum(modes, s, plane); }
  // Loads the row of the kick at S_mm.
  void load_row_at(double S_mm);
};
