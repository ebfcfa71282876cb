// Validation of the momentum parameters of the bunch generator, and the sampling of
// px, py and pz.  Transverse momentum widths are in keV/c, energy widths in keV.
#include "beam/Bunch6dT_Generator.hh"
#include "beam/Bunch6dT_Generator_detail.hh"
#include "beam/Distributions.hh"

#include <algorithm>
#include <atomic>
#include <cmath>

using namespace generator_detail;

namespace {

// Settles the two emission cases, which act on px, py and pz together: finding the name on one
// axis is enough to put it on all three. The later plane and energy checks have no branch for
// either name and pass them through. Isotropic is tested first and overwrites the names, so a
// record that mixes it with fd_300 ends up isotropic.
bool prepare_emission(Bunch6dT_Generator &g)
{
  auto any = [&](const char *name) { return g.dist_px == name || g.dist_py == name || g.dist_pz == name; };
  if (any("isotropic")) {
    HLV::info() << "Since istropic is defined, 3D isotropic distribution will be created in px,py,pz\n";
    // le takes precedence over sig_ekin, and the missing one is derived so that both agree: le = 1
    // keV gives sig_ekin = 0.447 keV. Sampling reads only le.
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
    // Tests of the form !(a > 0) also reject NaN, which a plain a <= 0 would let through. The same
    // form is used for the other required widths.
    if (!(g.e_photon > 0) || !(g.phi_eff > 0))
      return fail("please define photon energy e_photon (eV) and/or work function phi_eff (eV) for Fermi Dirac "
                  "distribution\n");
    if (!(g.e_photon > g.phi_eff))
      return fail("e_photon - phi_eff < 0 please check photon energy and work function\n");
    // The sampling takes its energies from e_photon - phi_eff alone, so widths and emittances the
    // user gave are cleared rather than left to suggest that they count.
    g.le = g.lpy = g.lpx = g.sig_ekin = g.emit_z = g.emit_t = 0.0;
    g.nemit_y = g.sig_py = g.nemit_x = g.sig_px = 0.0;
    g.dist_px = g.dist_py = g.dist_pz = "fd_300";
  }
  return true;
}

// rms momentum [keV/c] of a normalised emittance [mm mrad] over an rms size [mm].
double momentum_of_emittance(const Bunch6dT_Generator &g, double emittance, double size)
{
  // mm mrad over mm is mrad, and a mass in MeV/c^2 times 1e-3 is in keV/c, so the factors cancel:
  // 1 mm mrad over 0.5 mm gives 1.022 keV/c for an electron (0.511 MeV/c^2). The division is
  // unguarded; callers check that the size is positive.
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
  // An emittance in either plane serves both and overrides sig_px and sig_py. With nemit_x = 1,
  // nemit_y = 0 and sizes of 0.5 and 1 mm, electrons get 1.022 and 0.511 keV/c.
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

// Finds sig_px and sig_py of a radial-uniform momentum from the first source available: the larger
// emittance, then the larger rms momentum, then the larger of lpx and lpy.
bool prepare_radial_uniform(Bunch6dT_Generator &g)
{
  if (!(g.nemit_x > 0) && !(g.nemit_y > 0) && !(g.sig_px > 0) && !(g.sig_py > 0) && !(g.lpx > 0) && !(g.lpy > 0))
    return fail("please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) or Lp[x,y] (eV) for radial transverse "
                "momentum distribution\n");
  const double emittance = std::max(g.nemit_x, g.nemit_y);
  if (emittance > 0) {
    // Unlike the radial gaussian and parabola, a missing rms size can be replaced here by half the
    // length: lx = 2 mm stands for a size of 1 mm.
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
    // Half of lp matches the factor 2 in radial_momentum_profile: lpx = 6 keV/c gives sig_px = 3
    // keV/c, and the radius is scaled by 6 keV/c again.
    if (!(sigma > 0))
      sigma = std::max(g.lpx, g.lpy) / 2.0;
    g.sig_px = g.sig_py = sigma;
  }
  return true;
}

// Radial shapes couple px and py, so a radial name on one plane replaces whatever the other plane
// has. The order of the tests is the priority: px radial-gaussian with py radial-uniform becomes
// radial-uniform on both, after which the later tests no longer match. Widths are completed before
// the names are overwritten, and a failure leaves the names as they were.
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
    // One radius has one cut-off; the larger is kept and must reach c_sig_px, the field that the
    // radius profile reads.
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
    // px decides when both planes carry the name. The copy matters most in the other case, because
    // the radius profile reads only lpx and rpx, so values given for y have to be moved there.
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
  // The references point into the record being prepared, so results written through a const
  // MomentumPlane, beside a const record, still land in that record. The plane must not outlive
  // it.
  const std::string &dist;
  double &sig_p, &lp, &rp;
  const double &nemit;
  double &sig, &L;
  const char *uniform_missing, *uniform_size_missing, *gaussian_missing, *gaussian_size_missing,
      *parabola_missing, *parabola_size_missing, *plateau_missing;
};

// Completes sig_p of one plane, with the emittance taking precedence over sig_p, and sig_p over
// lp. The isotropic, fd_300 and radial names match no branch and pass, having been settled
// earlier.
bool prepare_momentum_plane(const Bunch6dT_Generator &g, const MomentumPlane &p)
{
  if (p.dist == "uniform") {
    if (!(p.lp > 0) && !(p.sig_p > 0) && !(p.nemit > 0))
      return fail(p.uniform_missing);
    // The rms size is preferred, and L is then brought into line with it: sig = 1 mm sets L =
    // 1.732 mm. With L alone the relation is used the other way and the derived rms is stored in
    // the record.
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
      // Sampling a uniform momentum reads sig_p and not lp, so lp must be turned into an rms: 3
      // keV/c becomes 1.732, which momentum_profile multiplies by √3 to get 3 back.
      p.sig_p = p.lp / sqrt3;
    }
  } else if (p.dist == "gaussian" || p.dist == "parabola") {
    const bool gaussian = p.dist == "gaussian";
    if (!(p.sig_p > 0) && !(p.nemit > 0))
      return fail(gaussian ? p.gaussian_missing : p.parabola_missing);
    if (p.nemit > 0) {
      // These two shapes have no fallback to a length; an emittance without an rms size is an
      // error even when L is set.
      if (!(p.sig > 0))
        return fail(gaussian ? p.gaussian_size_missing : p.parabola_size_missing);
      p.sig_p = momentum_of_emittance(g, p.nemit, p.sig);
    }
  } else if (p.dist == "plateau") {
    // A plateau is sampled straight from lp and rp, so sig_p is not derived and an emittance has
    // no effect.
    if (!(p.lp > 0) && !(p.rp > 0))
      return fail(p.plateau_missing);
  }
  return true;
}

// The fields and lines of the longitudinal momentum for one kind of profile.
struct EnergyRule {
  // Holds references into the record like MomentumPlane, so one routine can serve the z profile
  // and the emission-time profile, and a size derived from a length is written back.
  const double &emit;
  double &sig, &L;
  double length_per_rms;   // uniform length over rms of the profile
  double emit_scale;       // sig_ekin = emit / size * emit_scale
  const char *uniform_missing, *uniform_size_missing, *gaussian_missing, *gaussian_size_missing,
      *parabola_missing, *parabola_size_missing;
};

// Completes sig_ekin, the width that energy_profile reads for all single-axis shapes but the
// plateau, which uses le and re. An emittance overrides a given sig_ekin. Names without a branch
// pass unchanged.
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
        // For the z profile the ratio is 2√3, the full length of a uniform distribution over its
        // rms: lz = 3.464 mm gives sig_z = 1 mm.
        size = r.L / r.length_per_rms;
        r.sig = size;
      } else {
        return fail(r.uniform_size_missing);
      }
      g.sig_ekin = r.emit / size * r.emit_scale;
    } else if (g.sig_ekin > 0) {
      // sig_ekin wins over le when both are given, and le is recomputed from it: 1 keV gives le =
      // 1.732 keV.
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

// The sampled transverse momentum distribution `dist` [MeV/c].
InverseCDF momentum_profile(const std::string &dist, double sig_p, double cut, double lp, double rp)
{
  // Widths arrive in keV/c and leave in MeV/c, hence the division by 1000. √3 times the rms is the
  // half-width of a uniform distribution, so sig_p = 2 keV/c gives 0.003464 MeV/c. Any name not
  // tested here is sampled as a parabola.
  if (dist == "uniform")
    return InverseCDF(uniform(sqrt3 * sig_p / 1000.0, table_points));
  if (dist == "gaussian")
    return InverseCDF(gauss(sig_p / 1000.0, cut, table_points));
  if (dist == "plateau")
    return InverseCDF(plateau(lp / 1000.0, rp / 1000.0, table_points));
  return InverseCDF(parabola(sig_p / 1000.0, table_points));
}

// The radius profile of a radial transverse momentum distribution: r = scale·√s [MeV/c].
Profile radial_momentum_profile(const Bunch6dT_Generator &g)
{
  // A uniform disc has an rms on each axis of half its radius, hence the factor 2: sig_px = 3
  // keV/c scales the radius by 0.006 MeV/c.
  if (g.dist_px == "radial-uniform")
    return {InverseCDF(huniform(1.0, table_points)), 2.0 * g.sig_px / 1000.0};
  if (g.dist_px == "radial-gaussian")
    return {InverseCDF(hgauss(1.0, g.c_sig_px, table_points)), g.sig_px / 1000.0};
  if (g.dist_px == "radial-parabola")
    return {InverseCDF(hparabola(1.0, table_points)), g.sig_px / 1000.0};
  // The table is built in units of the flat top, so the rise enters as a ratio and lpx restores
  // the size.
  return {InverseCDF(hplateau(1.0, g.rpx / g.lpx, table_points)), g.lpx / 1000.0};
}

// The kinetic-energy deviation [MeV] of a single-axis longitudinal distribution.
InverseCDF energy_profile(const Bunch6dT_Generator &g)
{
  // The gaussian is the final fallback, so callers must check is_single_axis first; otherwise an
  // unrelated name would silently be given a gaussian energy spread.
  if (g.dist_pz == "uniform")
    return InverseCDF(uniform(sqrt3 * g.sig_ekin / 1000.0, table_points));
  if (g.dist_pz == "plateau")
    return InverseCDF(plateau(g.le / 1000.0, g.re / 1000.0, table_points));
  if (g.dist_pz == "parabola")
    return InverseCDF(parabola(g.sig_ekin / 1000.0, table_points));
  return InverseCDF(gauss(g.sig_ekin / 1000.0, g.c_sig_ekin, table_points));
}

// Tells whether pz follows from a sampled kinetic energy. For other names that get as far as this
// test, each particle gets pz = p_ref.
bool is_single_axis(const std::string &d)
{
  return d == "uniform" || d == "gaussian" || d == "plateau" || d == "parabola";
}

} // namespace

// The order matters: the emission and radial steps rewrite the distribution names, and the plane
// and energy checks then act on the names that remain. The first error ends the pass, possibly
// with some fields already completed.
bool Bunch6dT_Generator::prepare_momentum_parameters()
{
  if (!prepare_emission(*this) || !prepare_radial_momentum(*this))
    return false;
  // The initialiser is positional, and the messages all share one type, so swapping two of them
  // would still compile and report the wrong error.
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
  // A cathode bunch has its longitudinal profile in time, so the energy width is tied to emit_t,
  // sig_t and lt; otherwise to emit_z, sig_z and lz.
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

namespace generator_detail {

bool sample_momentum_distribution(const Bunch6dT_Generator &g, ParticleT *p, size_t N, const Uniforms &U)
{
  // pz is formed as p_ref plus a deviation, the deviation being taken from p_ref first.
  auto pz_of = [&](double pz) { return g.p_ref + (pz - g.p_ref); };
  // A particle that cannot be given its momentum fails the pass at once; momenta that are
  // not finite fail it only when every particle has been given one.
  enum Failure { none, energy_too_low, transverse_too_large };
  // Several threads may clear the flag while rows are sampled. It only goes from true to false and
  // guards no other data, so relaxed ordering is enough.
  std::atomic<bool> finite = true;
  auto put = [&](ParticleT &q, double px, double py, double pz) {
    q.Px = px, q.Py = py, q.Pz = pz;
    if (!(std::isfinite(px) && std::isfinite(py) && std::isfinite(pz)))
      finite.store(false, std::memory_order_relaxed);
    return int(none);
  };
  int failure = none;
  if (g.dist_pz == "isotropic") {
    // The emission cases act on all three momenta; pz = hypot(p_ref, pl).
    const double P = std::sqrt(g.le * g.le + 2.0 * g.le * 1000.0 * g.mass) / 1000.0;
    const InverseCDF s(huniform(1.0, table_points));
    // Each particle has total momentum P before p_ref is added in quadrature: s = 0.6 gives pl =
    // 0.6 P and pt = 0.8 P. Taking pl, rather than the angle, evenly spread is what makes the
    // directions even over a sphere.
    failure = for_each_row(N, &U, 3, 5, [&](size_t i, const double *u) {
      const double pl = P * s(u[3]), pt = std::sqrt(P * P - pl * pl), phi = two_pi * u[4];
      return put(p[i], pt * std::cos(phi), pt * std::sin(phi), pz_of(std::hypot(g.p_ref, pl)));
    });
  } else if (g.dist_pz == "fd_300") {
    const double excess = g.e_photon - g.phi_eff;
    if (!(excess > 0))
      return fail("e_photon-phi_eff <0 it is not possible to extract electron\n");
    const InverseCDF s(huniform(1.0, table_points));
    failure = for_each_row(N, &U, 3, 7, [&](size_t i, const double *u) {
      // The square root makes higher energies more likely, up to the excess. With an excess of 0.5
      // eV and s = 0.25, E is 0.25 eV, or 2.5e-7 MeV, and P for an electron is about 5.05e-4
      // MeV/c.
      const double E = std::sqrt(s(u[3])) * excess / 1e6;
      const double P = std::sqrt(E * E + 2.0 * E * g.mass);
      const double phi = two_pi * s(u[4]), theta = std::acos(s(u[5]));
      const double pt = std::pow(s(u[6]), 0.2) * P * std::sin(theta);
      const double px = pt * std::cos(phi), py = pt * std::sin(phi);
      // The longitudinal part is whatever px and py leave of P, so the factor that shrinks pt
      // moves momentum into pl and keeps the particle's energy.
      return put(p[i], px, py, pz_of(std::hypot(g.p_ref, std::sqrt(P * P - px * px - py * py))));
    });
  } else {
    // The transverse momenta from dimensions 3 and 4, then pz from the kinetic energy.
    const bool radial = is_radial(g.dist_px);
    // The profiles of the branch not taken stay default-constructed; the row body must call only
    // those matching `radial` and `single_axis`.
    const Profile r = radial ? radial_momentum_profile(g) : Profile();
    const InverseCDF px = radial ? InverseCDF() : momentum_profile(g.dist_px, g.sig_px, g.c_sig_px, g.lpx, g.rpx);
    const InverseCDF py = radial ? InverseCDF() : momentum_profile(g.dist_py, g.sig_py, g.c_sig_py, g.lpy, g.rpy);
    const bool single_axis = is_single_axis(g.dist_pz);
    const InverseCDF e = single_axis ? energy_profile(g) : InverseCDF();
    failure = for_each_row(N, &U, 3, 6, [&](size_t i, const double *u) {
      double Px, Py;
      if (radial) {
        // The table yields the squared radius, so its root is taken: s = 0.25 lies at half the
        // scale. One radius and one angle give both Px and Py.
        const double rho = r.scale * std::sqrt(r.inverse(u[3])), phi = two_pi * u[4];
        Px = rho * std::cos(phi), Py = rho * std::sin(phi);
      } else {
        Px = px(u[3]), Py = py(u[4]);
      }
      if (!single_axis)
        return put(p[i], Px, Py, g.p_ref);
      // The deviation is added to the kinetic energy, not to pz: ref_ekin = 0.001 MeV with a
      // deviation of -0.002 MeV is negative and fails. NaN fails here too.
      const double K = g.ref_ekin + e(u[5]);
      if (!(K >= 0))
        return int(energy_too_low);
      // The total momentum follows from K and the transverse part is taken out of it, so the
      // particle keeps energy K. An electron with K = 1 MeV has 2.022 (MeV/c)^2 to share; a larger
      // Px² + Py² leaves no real pz.
      const double pl2 = K * K + 2.0 * K * g.mass - Px * Px - Py * Py;
      if (!(pl2 >= 0))
        return int(transverse_too_large);
      return put(p[i], Px, Py, pz_of(std::sqrt(pl2)));
    });
  }
  // With failures in several rows, the code is that of the earliest one, so the message does not
  // depend on thread timing.
  switch (failure) {
  case energy_too_low:
    return fail("the kinetic energy is not enough to create given energy spread\n");
  case transverse_too_large:
    return fail("the kinetic energy is too small or the transverse momentum is too large\n");
  }
  // Reached only when no row reported a specific cause, so the general message never hides a more
  // precise one.
  return finite || fail("the requested distributions give particle coordinates that are not finite\n");
}

} // namespace generator_detail
