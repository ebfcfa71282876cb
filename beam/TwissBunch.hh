#pragma once
// Matched bunches from Twiss parameters: per plane a normalised emittance, the optical
// functions alpha and beta, and dispersions.  The bunches themselves are made by the
// Twiss constructors of Bunch6d and Bunch6dT (Gaussian deviates from the global random
// engine) and by Bunch6d_QR (deviates from the Halton sequence, no random state).
//
// Longitudinal coordinates: for a Bunch6d, t [mm/c] and pt = 1000 (E - E_ref) / P_ref
// [permille]; for a Bunch6dT, z [mm] and pz = 1000 (Pz - P_ref) / P_ref [permille].
// A negative longitudinal sigma asks for a uniform spread of that full width.  Parameters
// that describe no beam (a value that is not finite, a negative emittance or beta, a plane
// with an emittance but no beta) give an error line and a bunch without particles.
#include "beam/Bunch6d.hh"

#include <cstddef>

struct Bunch6d_twiss {
  double emitt_x = 0.0;    // mm mrad, normalised rms
  double emitt_y = 0.0;    // mm mrad
  double emitt_z = 0.0;    // (mm/c) permille
  double alpha_x = 0.0;
  double alpha_y = 0.0;
  double alpha_z = 0.0;
  double beta_x = 0.0;     // m
  double beta_y = 0.0;     // m
  double beta_z = 0.0;     // (mm/c) / permille
  double sigma_t = 0.0;    // mm/c
  double sigma_pt = 0.0;   // permille
  double disp_x = 0.0;     // m
  double disp_px = 0.0;    // rad
  double disp_y = 0.0;     // m
  double disp_py = 0.0;    // rad
  double disp_z = 0.0;     // (mm/c) / permille
};

struct Bunch6dT_twiss {
  double emitt_x = 0.0;    // mm mrad, normalised rms
  double emitt_y = 0.0;    // mm mrad
  double emitt_z = 0.0;    // mm permille
  double alpha_x = 0.0;
  double alpha_y = 0.0;
  double alpha_z = 0.0;
  double beta_x = 0.0;     // m
  double beta_y = 0.0;     // m
  double beta_z = 0.0;     // mm / permille
  double sigma_z = 0.0;    // mm
  double sigma_pz = 0.0;   // permille
  double disp_x = 0.0;     // m
  double disp_px = 0.0;    // rad
  double disp_y = 0.0;     // m
  double disp_py = 0.0;    // rad
  double disp_z = 0.0;     // mm / permille
};

// N particles whose six coordinates come from the first N points of the 6-dimensional
// Halton sequence mapped through the unit Gaussian cut at `cut` (6 when cut <= 0), so that
// the same arguments always give the same bunch.
Bunch6d Bunch6d_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t N,
                   double cut = 0.0);
