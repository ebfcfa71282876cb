#pragma once
// The parameter record of the photo-injector bunch generator: axis by axis the shape of
// the distribution in space (or emission time) and momentum, the species, the total
// charge and a few correlations.  make_bunch works on its own copy of the record; the
// last four fields are working values filled in that copy, so a record keeps what its
// user wrote.
#include "core/MatrixNd.hh"

#include <cstddef>
#include <optional>
#include <string>

struct Bunch6dT_Generator {
  std::string species = "electron";   // case-insensitive species name
  bool noise_reduc = true;            // uniform variates from qrand (true) or randu (false)
  std::string rand_generator = "halton";
  bool cathode = false;               // true: the longitudinal profile is in emission time t
  double q_total = 0.0;               // nC, total bunch charge
  double ref_zpos = 0.0;              // mm, added to z; S (m) of a Bunch6d
  double ref_clock = 0.0;             // ns, added to t
  double ref_ekin = 0.0;              // MeV, reference kinetic energy

  std::string dist_z = "gaussian";    // profile of z, or of t for a cathode
  double sig_z = 0.0;                 // mm
  double shape_z = 2.0;               // exponent of the generalised gaussian
  double c_sig_z = 4.0;               // cut-off in rms units
  double lz = 0.0;                    // mm
  double rz = 0.0;                    // mm
  double sig_t = 0.0;                 // ns
  double shape_t = 2.0;
  double c_sig_t = 4.0;
  double lt = 0.0;                    // ns
  double rt = 0.0;                    // ns

  std::string dist_pz = "gaussian";
  double sig_ekin = 0.0;              // keV
  double c_sig_ekin = 4.0;
  double le = 0.0;                    // keV
  double re = 0.0;                    // keV
  double emit_z = 0.0;                // keV mm
  double emit_t = 0.0;                // keV ns
  double cor_ekin = 0.0;              // keV at one rms bunch length
  double e_photon = 0.0;              // eV
  double phi_eff = 0.0;               // eV

  std::string dist_x = "gaussian";
  double sig_x = 0.0;                 // mm
  double shape_x = 2.0;
  double c_sig_x = 4.0;
  double lx = 0.0;                    // mm
  double rx = 0.0;                    // mm
  double x_off = 0.0;                 // mm
  double disp_x = 0.0;                // m

  std::string dist_y = "gaussian";
  double sig_y = 0.0;
  double shape_y = 2.0;
  double c_sig_y = 4.0;
  double ly = 0.0;
  double ry = 0.0;
  double y_off = 0.0;
  double disp_y = 0.0;

  std::string dist_px = "gaussian";
  double nemit_x = 0.0;               // mm mrad, normalised; sets sig_px when > 0
  double sig_px = 0.0;                // keV/c
  double c_sig_px = 4.0;
  double lpx = 0.0;                   // keV/c
  double rpx = 0.0;                   // keV/c
  double cor_px = 0.0;                // mrad at one rms x offset

  std::string dist_py = "gaussian";
  double nemit_y = 0.0;
  double sig_py = 0.0;
  double c_sig_py = 4.0;
  double lpy = 0.0;
  double rpy = 0.0;
  double cor_py = 0.0;

  double charge = 0.0;                // e, from species
  double mass = 0.0;                  // MeV/c^2, from species
  double p_ref = 0.0;                 // MeV/c, from ref_ekin
  double nmacro = 0.0;                // real particles per macro-particle

  // Validation of the count, charge, species, distribution names and space and time
  // parameters; completes the derived fields.  False after an error line.
  bool prepare_space_parameters(size_t N);
  // Validation and completion of the momentum parameters, run once the measured rms
  // sizes are in sig_x, sig_y, sig_z and sig_t.  False after an error line.
  bool prepare_momentum_parameters();
};

// The canonical name of a distribution spelling (already lower-cased), none for a name
// that no distribution has; normalize_distribution_name makes unknown names, the empty
// one included, "gaussian".
std::optional<std::string> known_distribution_name(const std::string &name);
std::string normalize_distribution_name(const std::string &name);

// The N x 10 phase space X, Px, Y, Py, Z, Pz, mass, Q, N, t of a generated bunch, in the
// form of the ten-column Bunch6dT matrix; an empty matrix after an error line on failure.
MatrixNd make_bunch(Bunch6dT_Generator g, size_t N);
