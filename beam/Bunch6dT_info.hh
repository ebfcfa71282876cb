#pragma once
// Statistics of a Bunch6dT over a selection of its particles: one row of a transport table.
// Every selected macro-particle weighs 1 whatever its N; only `transmission` counts N.
// Units: mm, MeV/c, MeV, mm/c; the Twiss functions in m from geometric emittances.
#include <vector>

struct Bunch6dT_info {
  double t = 0.0;  // mm/c
  double mean_X = 0.0, mean_Y = 0.0, mean_Z = 0.0;
  double mean_Px = 0.0, mean_Py = 0.0, mean_Pz = 0.0;
  double mean_K = 0.0, mean_E = 0.0;
  double mean_Sx = 0.0, mean_Sy = 0.0, mean_Sz = 0.0;
  double sigma_X = 0.0, sigma_Y = 0.0, sigma_Z = 0.0;
  double sigma_Px = 0.0, sigma_Py = 0.0, sigma_Pz = 0.0, sigma_E = 0.0;
  // normalised emittances, mm·mrad
  double emitt_x = 0.0, emitt_y = 0.0, emitt_z = 0.0, emitt_4d = 0.0, emitt_6d = 0.0;
  double alpha_x = 0.0, alpha_y = 0.0, alpha_z = 0.0;
  double beta_x = 0.0, beta_y = 0.0, beta_z = 0.0;  // m
  // position dispersions in mm per unit of relative momentum deviation; momentum ones are ratios
  double disp_x = 0.0, disp_y = 0.0, disp_z = 0.0, disp_px = 0.0, disp_py = 0.0;
  double rmax = 0.0, rmax90 = 0.0, rmax99 = 0.0, rmax99p9 = 0.0;
  double xmax = 0.0, xmax90 = 0.0, xmax99 = 0.0;
  double ymax = 0.0, ymax90 = 0.0, ymax99 = 0.0;
  double transmission = 0.0;  // Σ N over the selection

  // The values named by the %-tokens of the format, in format order; a number written
  // between tokens becomes a value of its own.
  std::vector<double> get_bunch_info(const char *format = "%t %mean_X %mean_Y %emitt_x %emitt_y") const;
};
