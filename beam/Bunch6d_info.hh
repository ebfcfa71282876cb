#pragma once
// Statistics of a Bunch6d over a selection of its particles: one row of a transport table.
// Every selected macro-particle weighs 1 whatever its N; only `transmission` counts N.
// Units: mm, mrad, mm/c, MeV/c, MeV; per mille (‰) of the reference momentum for pt.
#include <vector>

struct Bunch6d_info {
  double S = 0.0;  // m
  double mean_x = 0.0, mean_y = 0.0, mean_t = 0.0, mean_xp = 0.0, mean_yp = 0.0;
  double mean_Px = 0.0, mean_Py = 0.0, mean_Pz = 0.0, mean_P = 0.0;
  double mean_K = 0.0, mean_E = 0.0;
  double mean_Sx = 0.0, mean_Sy = 0.0, mean_Sz = 0.0;
  double sigma_x = 0.0, sigma_y = 0.0, sigma_t = 0.0;
  double sigma_px = 0.0, sigma_py = 0.0, sigma_pt = 0.0;  // mrad, mrad, ‰
  double sigma_E = 0.0, sigma_P = 0.0;
  // normalised emittances: mm·mrad, (mm/c)·‰ for z
  double emitt_x = 0.0, emitt_y = 0.0, emitt_z = 0.0, emitt_4d = 0.0, emitt_6d = 0.0;
  double alpha_x = 0.0, alpha_y = 0.0, alpha_z = 0.0;
  double beta_x = 0.0, beta_y = 0.0, beta_z = 0.0;  // m, m, (mm/c)/‰
  double disp_x = 0.0, disp_y = 0.0, disp_z = 0.0, disp_px = 0.0, disp_py = 0.0;  // per ‰
  double rmax = 0.0, rmax90 = 0.0, rmax99 = 0.0, rmax99p9 = 0.0;
  double xmax = 0.0, xmax90 = 0.0, xmax99 = 0.0;
  double ymax = 0.0, ymax90 = 0.0, ymax99 = 0.0;
  double transmission = 0.0;  // Σ N over the selection: a population, not a fraction

  // The values named by the %-tokens of the format, in format order; a number written
  // between tokens becomes a value of its own.
  std::vector<double> get_bunch_info(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
};
