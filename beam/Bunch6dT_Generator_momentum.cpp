// Validation of the momentum parameters of the bunch generator, and the sampling of
// px, py and pz.  Transverse momentum widths are in keV/c, energy widths in keV.
#include "beam/Bunch6dT_Generator.hh"
#include "beam/Bunch6dT_Generator_detail.hh"
#include "beam/Distributions.hh"

#include <algorithm>
#include <cmath>

using namespace generator_detail;

namespace {

bool prepare_emission(Bunch6dT_Generator &g)
{
  auto any = [&](const char *name) { return g.dist_px == name || g.dist_py == name || g.dist_pz == name; };
  if (any("isotropic")) {
    HLV::info() << "Since istropic is defined, 3D isotropic distribution will be created in px,py,pz\n";
    if (g.le > 0)
      g.sig_ekin = g.le / sqrt5;
    else if (g.sig_ekin > 0)
      g.le = sqrt5 * g.sig_ekin;
    else
      return fail("please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution\n");
    g.dist_px = g.dist_py = g.dist_pz = "isotropic";
  }
  if (any("fd_300")) {
    HLV::info() << "Since FD_300 is defined, a 3D Fermi Dirac distribution will be created in px,py,pz\n";
    if (!(g.e_photon > 0) || !(g.phi_eff > 0))
      return fail("please define photon energy e_photon (eV) and/or work function phi_eff (eV) for Fermi Dirac "
                  "distribution\n");
    if (!(g.e_photon > g.phi_eff))
      return fail("e_photon - phi_eff < 0 please check photon energy and work function\n");
    g.le = g.lpy = g.lpx = g.sig_ekin = g.emit_z = g.emit_t = 0.0;
    g.nemit_y = g.sig_py = g.nemit_x = g.sig_px = 0.0;
    g.dist_px = g.dist_py = g.dist_pz = "fd_300";
  }
  return true;
}

// rms momentum [keV/c] of a normalised emittance [mm mrad] over an rms size [mm].
double momentum_of_emittance(const Bunch6dT_Generator &g, double emittance, double size)
{
  return emittance / size * g.mass;
}

// The widths of the radial gaussian and parabola (`name`): with an emittance each plane's
// rms momentum comes from the larger emittance and its own measured size; without, both
// take the larger rms momentum.
bool prepare_radial_rms(Bunch6dT_Generator &g, const std::string &name)
{
  if (!(g.nemit_x > 0) && !(g.nemit_y > 0) && !(g.sig_px > 0) && !(g.sig_py > 0))
    return fail("please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) for " + name +
                " transverse momentum distribution\n");
  const double emittance = std::max(g.nemit_x, g.nemit_y);
  if (emittance > 0) {
    if (!(g.sig_x > 0))
      return fail("please define valid sig_x (mm) " + name + " transverse px momentum distribution using emittance\n");
    g.sig_px = momentum_of_emittance(g, emittance, g.sig_x);
    if (!(g.sig_y > 0))
      return fail("please define valid sig_y (mm) " + name + " transverse py momentum distribution using emittance\n");
    g.sig_py = momentum_of_emittance(g, emittance, g.sig_y);
  } else {
    g.sig_px = g.sig_py = std::max(g.sig_px, g.sig_py);
  }
  return true;
}

bool prepare_radial_uniform(Bunch6dT_Generator &g)
{
  if (!(g.nemit_x > 0) && !(g.nemit_y > 0) && !(g.sig_px > 0) && !(g.sig_py > 0) && !(g.lpx > 0) && !(g.lpy > 0))
    return fail("please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) or Lp[x,y] (eV) for radial transverse "
                "momentum distribution\n");
  const double emittance = std::max(g.nemit_x, g.nemit_y);
  if (emittance > 0) {
    const double a = g.sig_x > 0 ? g.sig_x : g.lx / 2.0;
    if (!(a > 0))
      return fail("please define valid sig_x or  lx for radial-uniform transverse px momentum distribution using "
                  "emittance\n");
    g.sig_px = momentum_of_emittance(g, emittance, a);
    const double b = g.sig_y > 0 ? g.sig_y : g.ly / 2.0;
    if (!(b > 0))
      return fail("please define valid sig_y or  ly for radial-uniform transverse py momentum distribution using "
                  "emittance\n");
    g.sig_py = momentum_of_emittance(g, emittance, b);
  } else {
    double sigma = std::max(g.sig_px, g.sig_py);
    if (!(sigma > 0))
      sigma = std::max(g.lpx, g.lpy) / 2.0;
    g.sig_px = g.sig_py = sigma;
  }
  return true;
}

bool prepare_radial_momentum(Bunch6dT_Generator &g)
{
  auto carries = [&](const char *name) { return g.dist_px == name || g.dist_py == name; };
  auto set_both = [&](const char *name) { g.dist_px = g.dist_py = name; };
  if (carries("radial-uniform")) {
    HLV::info() << "Radial-Uniform distribution in px,py,pz\n";
    if (!prepare_radial_uniform(g))
      return false;
    set_both("radial-uniform");
  }
  if (carries("radial-gaussian")) {
    HLV::info() << "Radial-Gaussian distribution in px,py,pz\n";
    if (!prepare_radial_rms(g, "radial-gaussian"))
      return false;
    g.c_sig_px = g.c_sig_py = std::max(g.c_sig_px, g.c_sig_py);
    set_both("radial-gaussian");
  }
  if (carries("radial-parabola")) {
    HLV::info() << "Radial-Parabolic distribution in px,py,pz\n";
    if (!prepare_radial_rms(g, "radial-parabola"))
      return false;
    set_both("radial-parabola");
  }
  if (carries("radial-plateau")) {
    HLV::info() << "Radial-Plateau distribution in px,py,pz\n";
    if (g.dist_px == "radial-plateau") {
      if (!(g.lpx > 0) && !(g.rpx > 0))
        return fail("please define valid lpx and or rpx  (eV) for radial-plateau transverse distribution\n");
      g.lpy = g.lpx;
      g.rpy = g.rpx;
    } else {
      if (!(g.lpy > 0) && !(g.rpy > 0))
        return fail("please define valid lpy and or rpy  (eV) for  for radial-plateau transverse distribution\n");
      g.lpx = g.lpy;
      g.rpx = g.rpy;
    }
    set_both("radial-plateau");
  }
  return true;
}

// The fields and lines of one transverse momentum plane.
struct MomentumPlane {
  const std::string &dist;
  double &sig_p, &lp, &rp;
  const double &nemit;
  double &sig, &L;
  const char *uniform_missing, *uniform_size_missing, *gaussian_missing, *gaussian_size_missing,
      *parabola_missing, *parabola_size_missing, *plateau_missing;
};

bool prepare_momentum_plane(const Bunch6dT_Generator &g, const MomentumPlane &p)
{
  if (p.dist == "uniform") {
    if (!(p.lp > 0) && !(p.sig_p > 0) && !(p.nemit > 0))
      return fail(p.uniform_missing);
    if (p.nemit > 0) {
      double a;
      if (p.sig > 0) {
        a = p.sig;
        p.L = sqrt3 * p.sig;
      } else if (p.L > 0) {
        a = p.L / sqrt3;
        p.sig = a;
      } else {
        return fail(p.uniform_size_missing);
      }
      p.sig_p = momentum_of_emittance(g, p.nemit, a);
    } else if (!(p.sig_p > 0)) {
      p.sig_p = p.lp / sqrt3;
    }
  } else if (p.dist == "gaussian" || p.dist == "parabola") {
    const bool gaussian = p.dist == "gaussian";
    if (!(p.sig_p > 0) && !(p.nemit > 0))
      return fail(gaussian ? p.gaussian_missing : p.parabola_missing);
    if (p.nemit > 0) {
      if (!(p.sig > 0))
        return fail(gaussian ? p.gaussian_size_missing : p.parabola_size_missing);
      p.sig_p = momentum_of_emittance(g, p.nemit, p.sig);
    }
  } else if (p.dist == "plateau") {
    if (!(p.lp > 0) && !(p.rp > 0))
      return fail(p.plateau_missing);
  }
  return true;
}

// The fields and lines of the longitudinal momentum for one kind of profile.
struct EnergyRule {
  const double &emit;
  double &sig, &L;
  double length_per_rms;   // uniform length over rms of the profile
  double emit_scale;       // sig_ekin = emit / size * emit_scale
  const char *uniform_missing, *uniform_size_missing, *gaussian_missing, *gaussian_size_missing,
      *parabola_missing, *parabola_size_missing;
};

bool prepare_energy(Bunch6dT_Generator &g, const EnergyRule &r)
{
  if (g.dist_pz == "uniform") {
    if (!(g.le > 0) && !(g.sig_ekin > 0) && !(r.emit > 0))
      return fail(r.uniform_missing);
    if (r.emit > 0) {
      double size;
      if (r.sig > 0) {
        size = r.sig;
      } else if (r.L > 0) {
        size = r.L / r.length_per_rms;
        r.sig = size;
      } else {
        return fail(r.uniform_size_missing);
      }
      g.sig_ekin = r.emit / size * r.emit_scale;
    } else if (g.sig_ekin > 0) {
      g.le = sqrt3 * g.sig_ekin;
    } else {
      g.sig_ekin = g.le / sqrt3;
    }
  } else if (g.dist_pz == "gaussian" || g.dist_pz == "parabola") {
    const bool gaussian = g.dist_pz == "gaussian";
    if (!(g.sig_ekin > 0) && !(r.emit > 0))
      return fail(gaussian ? r.gaussian_missing : r.parabola_missing);
    if (r.emit > 0) {
      if (!(r.sig > 0))
        return fail(gaussian ? r.gaussian_size_missing : r.parabola_size_missing);
      g.sig_ekin = r.emit / r.sig * r.emit_scale;
    }
  } else if (g.dist_pz == "plateau") {
    const bool nonzero = (g.le > 0 || g.le < 0) && (g.re > 0 || g.re < 0);
    if (!nonzero)
      return fail("please define the total energy spread width le (keV) or rise length re (keV) for longitudinal "
                  "plateau pz\n");
  }
  return true;
}

// One sample per particle of the transverse momentum distribution `dist` [MeV/c].
std::valarray<double> sample_momentum_plane(const std::string &dist, double sig_p, double cut, double lp, double rp,
                                            const MatrixNd &R, unsigned long column)
{
  if (dist == "uniform")
    return draw(uniform(sqrt3 * sig_p / 1000.0, table_points), R, column);
  if (dist == "gaussian")
    return draw(gauss(sig_p / 1000.0, cut, table_points), R, column);
  if (dist == "plateau")
    return draw(plateau(lp / 1000.0, rp / 1000.0, table_points), R, column);
  return draw(parabola(sig_p / 1000.0, table_points), R, column);
}

bool is_single_axis(const std::string &d)
{
  return d == "uniform" || d == "gaussian" || d == "plateau" || d == "parabola";
}

} // namespace

bool Bunch6dT_Generator::prepare_momentum_parameters()
{
  if (!prepare_emission(*this) || !prepare_radial_momentum(*this))
    return false;
  const MomentumPlane x{
      dist_px, sig_px, lpx, rpx, nemit_x, sig_x, lx,
      "please define total length lpx (eV) or rms length sig_px (eV) or nemit_x (mm mrad) for horizontal uniform (px)\n",
      "please define valid sig_x (mm) or  lx (mm) for uniform px distribution using emittance\n",
      "please define total rms length sig_px (eV) or nemit_x (mm mrad) for horizontal gaussian px\n",
      "please define valid sig_x (mm)  for gaussian px distribution using emittance\n",
      "please define total rms length sig_px (eV) or nemit_x (mm mrad) for horizontal paraolic px\n",
      "please define valid sig_x (mm)  for paraolic px distribution using emittance\n",
      "please define flat top length lpx and/or rise length rpx(eV) for horizontal plateau px\n"};
  const MomentumPlane y{
      dist_py, sig_py, lpy, rpy, nemit_y, sig_y, ly,
      "please define total length lpy (eV) or rms length sig_py (eV) or nemit_x (mm mrad) for vertical uniform (py)\n",
      "please define valid sig_y (mm) or  ly (mm) for uniform py distribution using emittance\n",
      "please define total rms length sig_py (eV) or nemit_y (mm mrad) for vertical gaussian py\n",
      "please define valid sig_y (mm)  for gaussian py distribution using emittance\n",
      "please define total rms length sig_py (eV) or nemit_y (mm mrad) for vertical paraolic py\n",
      "please define valid sig_y (mm)  for paraolic py distribution using emittance\n",
      "please define flat top length lpy and/or rise length rpy(eV) for vertical plateau py\n"};
  if (!prepare_momentum_plane(*this, x) || !prepare_momentum_plane(*this, y))
    return false;
  if (cathode)
    return prepare_energy(
        *this,
        {emit_t, sig_t, lt, sqrt3, 1.0 / 1000.0,
         "please define total length le (keV) or rms length sig_ekin (keV) or emit_t (keV ns) for longitudinal uniform "
         "(pz)\n",
         "please define valid sig_t (ns) or  lt (ns) for uniform pz distribution using emittance\n",
         "please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal gaussian (pz)\n",
         "please define valid sig_t (ns) for gaussian pz distribution using emittance\n",
         "please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal parabola (pz)\n",
         "please define valid sig_t (ns) for parabola pz distribution using emittance\n"});
  return prepare_energy(
      *this,
      {emit_z, sig_z, lz, 2.0 * sqrt3, 1.0,
       "please define total length le (keV) or rms length sig_ekin (keV) or emit_z (keV mm) for longitudinal uniform "
       "(pz)\n",
       "please define valid sig_z (mm) or  lz (mm) for uniform pz distribution using emittance\n",
       "please define rms width sig_ekin (keV) or emit_z (keV mm) for longitudinal gaussian  (pz)\n",
       "please define valid sig_z (mm) for gaussian pz distribution using emittance\n",
       "please define rms width sig_ekin (keV) or emit_z (keV mm) for longitudinal parabola (pz)\n",
       "please define valid sig_z (mm) for parabola pz distribution using emittance\n"});
}

bool sample_momentum_distribution(const Bunch6dT_Generator &g, MatrixNd &M, const MatrixNd &R)
{
  const Eigen::Index N = M.rows();
  M.col(1).setZero();
  M.col(3).setZero();
  M.col(5).setConstant(g.p_ref);
  // pz is formed as p_ref plus a deviation, the deviation being taken from p_ref first.
  auto set_pz = [&](Eigen::Index i, double pz) { M(i, 5) = g.p_ref + (pz - g.p_ref); };

  // The emission cases act on all three momenta; pz = hypot(p_ref, pl).
  if (g.dist_pz == "isotropic") {
    const double p = std::sqrt(g.le * g.le + 2.0 * g.le * 1000.0 * g.mass) / 1000.0;
    const auto s = draw(huniform(1.0, table_points), R, 3);
    for_each_row(N, [&](Eigen::Index i) {
      const double pl = p * s[i], pt = std::sqrt(p * p - pl * pl), phi = two_pi * R(i, 4);
      M(i, 1) = pt * std::cos(phi);
      M(i, 3) = pt * std::sin(phi);
      set_pz(i, std::hypot(g.p_ref, pl));
    });
    return true;
  }
  if (g.dist_pz == "fd_300") {
    const double excess = g.e_photon - g.phi_eff;
    if (!(excess > 0)) {
      HLV::error() << "e_photon-phi_eff <0 it is not possible to extract electron\n";
      return false;
    }
    const MatrixNd table = huniform(1.0, table_points);
    const auto u3 = draw(table, R, 3), u4 = draw(table, R, 4), u5 = draw(table, R, 5), u6 = draw(table, R, 6);
    for_each_row(N, [&](Eigen::Index i) {
      const double E = std::sqrt(u3[i]) * excess / 1e6;
      const double p = std::sqrt(E * E + 2.0 * E * g.mass);
      const double phi = two_pi * u4[i], theta = std::acos(u5[i]);
      const double pt = std::pow(u6[i], 0.2) * p * std::sin(theta);
      const double px = pt * std::cos(phi), py = pt * std::sin(phi);
      M(i, 1) = px;
      M(i, 3) = py;
      set_pz(i, std::hypot(g.p_ref, std::sqrt(p * p - px * px - py * py)));
    });
    return true;
  }

  if (is_radial(g.dist_px)) {
    std::valarray<double> s;
    double scale;
    if (g.dist_px == "radial-uniform") {
      s = draw(huniform(1.0, table_points), R, 3);
      scale = 2.0 * g.sig_px / 1000.0;
    } else if (g.dist_px == "radial-gaussian") {
      s = draw(hgauss(1.0, g.c_sig_px, table_points), R, 3);
      scale = g.sig_px / 1000.0;
    } else if (g.dist_px == "radial-parabola") {
      s = draw(hparabola(1.0, table_points), R, 3);
      scale = g.sig_px / 1000.0;
    } else {
      s = draw(hplateau(1.0, g.rpx / g.lpx, table_points), R, 3);
      scale = g.lpx / 1000.0;
    }
    for_each_row(N, [&](Eigen::Index i) {
      const double r = scale * std::sqrt(s[i]), phi = two_pi * R(i, 4);
      M(i, 1) = r * std::cos(phi);
      M(i, 3) = r * std::sin(phi);
    });
  } else {
    const auto px = sample_momentum_plane(g.dist_px, g.sig_px, g.c_sig_px, g.lpx, g.rpx, R, 3);
    const auto py = sample_momentum_plane(g.dist_py, g.sig_py, g.c_sig_py, g.lpy, g.rpy, R, 4);
    for_each_row(N, [&](Eigen::Index i) {
      M(i, 1) = px[i];
      M(i, 3) = py[i];
    });
  }

  if (!is_single_axis(g.dist_pz))
    return true;
  std::valarray<double> e;   // kinetic-energy deviation [MeV]
  if (g.dist_pz == "uniform")
    e = draw(uniform(sqrt3 * g.sig_ekin / 1000.0, table_points), R, 5);
  else if (g.dist_pz == "plateau")
    e = draw(plateau(g.le / 1000.0, g.re / 1000.0, table_points), R, 5);
  else if (g.dist_pz == "parabola")
    e = draw(parabola(g.sig_ekin / 1000.0, table_points), R, 5);
  else
    e = draw(gauss(g.sig_ekin / 1000.0, g.c_sig_ekin, table_points), R, 5);
  for (Eigen::Index i = 0; i < N; ++i) {
    const double K = g.ref_ekin + e[i];
    if (!(K >= 0)) {
      HLV::error() << "the kinetic energy is not enough to create given energy spread\n";
      return false;
    }
    const double pl2 = K * K + 2.0 * K * g.mass - M(i, 1) * M(i, 1) - M(i, 3) * M(i, 3);
    if (!(pl2 >= 0)) {
      HLV::error() << "the kinetic energy is too small or the transverse momentum is too large\n";
      return false;
    }
    set_pz(i, std::sqrt(pl2));
  }
  return true;
}
