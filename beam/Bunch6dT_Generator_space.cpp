// Validation of the space and time parameters of the bunch generator, and the sampling of
// x, y, z and t.
#include "beam/Bunch6dT.hh"
#include "beam/Bunch6dT_Generator.hh"
#include "beam/Bunch6dT_Generator_detail.hh"
#include "beam/Distributions.hh"
#include "beam/PhaseSpaceInput.hh"
#include "core/Constants.hh"
#include "core/Messages.hh"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <utility>

using namespace generator_detail;

namespace {

// Works in place on ASCII names. The cast to unsigned char matters because std::tolower is
// undefined for a negative char, which a byte above 127 can be where char is signed.
void lower_case(std::string &s)
{
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Matches the species name exactly, so lower_case must have run on it before. On success charge
// and mass are filled together; on an unknown name both are zeroed and the result is false, so
// values of an earlier species do not survive.
bool set_species(Bunch6dT_Generator &g)
{
  struct Species {
    std::initializer_list<const char *> names;
    double charge, mass;
  };
  // "moun" is an old misspelling that existing scripts still use.
  const Species table[] = {
      {{"electrons", "electron", "el"}, -1.0, HLV::electronmass},
      {{"positrons", "positron", "po"}, +1.0, HLV::electronmass},
      {{"protons", "proton", "pr", "hydrogens", "hydrogen", "hy"}, +1.0, HLV::protonmass},
      {{"muons", "muon", "moun", "mu"}, -1.0, HLV::muonmass},
  };
  for (const auto &s : table)
    for (const char *name : s.names)
      if (g.species == name) {
        g.charge = s.charge;
        g.mass = s.mass;
        return true;
      }
  g.charge = 0.0;
  g.mass = 0.0;
  return fail("particle '" + g.species + "' is not known\n");
}

bool is_one_of(const std::string &name, std::initializer_list<const char *> names)
{
  return std::any_of(names.begin(), names.end(), [&](const char *n) { return name == n; });
}

// The radial names describe x and y jointly, so they pass only when transverse is true; the
// longitudinal axis refuses them.
bool accepted_for_space(const std::string &d, bool transverse)
{
  if (is_one_of(d, {"gaussian", "uniform", "parabola", "plateau", "uniform-ellipsoid"}))
    return true;
  return transverse && is_radial(d);
}

// Stops at the first axis that fails, so a single message is issued even when several axes are
// wrong. The names must already be normalized, since they are compared letter by letter.
bool check_axes(const Bunch6dT_Generator &g)
{
  if (!accepted_for_momentum(g.dist_pz, false))
    return fail("given distribution '" + g.dist_pz + "' is not known for longitudinal momentum.\n");
  if (!accepted_for_momentum(g.dist_px, true))
    return fail("given distribution " + g.dist_px + " is not known for horizontal momentum.\n");
  if (!accepted_for_momentum(g.dist_py, true))
    return fail("given distribution " + g.dist_py + " is not known for vertical momentum.\n");
  if (!accepted_for_space(g.dist_z, false))
    return fail("given distribution " + g.dist_z + " is not known for longitudinal space/time please check!\n");
  if (!accepted_for_space(g.dist_x, true))
    return fail("given distribution " + g.dist_x + " is not known for horizontal space please check!\n");
  if (!accepted_for_space(g.dist_y, true))
    return fail("given distribution " + g.dist_y + " is not known for vertical space please check!\n");
  return true;
}

// An ellipsoid semi-axis L = sqrt(5) rms, completed from whichever of the two is given.
bool complete_ellipsoid_axis(double &sig, double &L, const char *message)
{
  // The rms wins when both are given, and L is then overwritten: sig = 2 gives L = 4.47 whatever L
  // held. With sig = 0 and L = 10, sig becomes 4.47. A NaN fails both comparisons and ends in the
  // message.
  if (sig > 0)
    L = sqrt5 * sig;
  else if (L > 0)
    sig = L / sqrt5;
  else
    return fail(message);
  return true;
}

// Lets one routine serve both longitudinal axes. The members sig, L and rise are references into
// the generator, so what prepare_longitudinal completes is stored there directly; the rest are the
// ratio and messages of that axis. Initialization is by position, so the order of the members must
// match both callers.
struct LongitudinalFields {
  double &sig, &L, &rise;
  const char *ellipsoid_x, *ellipsoid_y, *ellipsoid_axis, *ellipsoid_info;
  double uniform_length_per_rms;
  const char *uniform_missing, *plateau_missing, *gaussian_missing, *parabola_missing;
};

// Completes the longitudinal widths and, for an ellipsoid, the transverse ones too. It may
// therefore change dist_x and dist_y, which is why it runs before prepare_transverse.
bool prepare_longitudinal(Bunch6dT_Generator &g, const LongitudinalFields &f)
{
  // One axis is enough to turn all three into an ellipsoid, replacing whatever the other two
  // requested. The later transverse checks look for other names and so leave these axes alone.
  if (g.dist_x == "uniform-ellipsoid" || g.dist_y == "uniform-ellipsoid" || g.dist_z == "uniform-ellipsoid") {
    HLV::info() << f.ellipsoid_info;
    g.dist_x = g.dist_y = g.dist_z = "uniform-ellipsoid";
    // The && stops at the first axis without a width, so x is reported before y and y before the
    // longitudinal axis; axes after the failing one stay incomplete.
    return complete_ellipsoid_axis(g.sig_x, g.lx, f.ellipsoid_x) &&
           complete_ellipsoid_axis(g.sig_y, g.ly, f.ellipsoid_y) &&
           complete_ellipsoid_axis(f.sig, f.L, f.ellipsoid_axis);
  }
  if (g.dist_z == "uniform") {
    if (!(f.L > 0) && !(f.sig > 0))
      return fail(f.uniform_missing);
    // The rms takes precedence over the length. The sampler reads only sig for a uniform profile,
    // so the else branch is what makes a length-only input usable: for z, where the ratio is 2·√3,
    // a length of 6.93 mm gives a sig_z of 2 mm.
    if (f.sig > 0)
      f.L = f.uniform_length_per_rms * f.sig;
    else
      f.sig = f.L / f.uniform_length_per_rms;
  } else if (g.dist_z == "plateau") {
    // A plateau has no rms to derive its shape from: the sampler hands both the flat length and
    // the rise to the table, so each must be positive.
    if (!(f.L > 0) || !(f.rise > 0))
      return fail(f.plateau_missing);
  } else if (g.dist_z == "gaussian") {
    if (!(f.sig > 0))
      return fail(f.gaussian_missing);
  } else if (g.dist_z == "parabola") {
    if (!(f.sig > 0))
      return fail(f.parabola_missing);
  }
  return true;
}

bool prepare_time_profile(Bunch6dT_Generator &g)
{
  // A cathode bunch is spread in emission time, so the z settings are cleared and any values given
  // for them are lost. The sampler picks the t fields by the same cathode flag.
  g.emit_z = g.sig_z = g.lz = g.rz = 0.0;
  return prepare_longitudinal(
      g, {g.sig_t, g.lt, g.rt,
          "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution\n",
          "please define vertical sig_y (mm) or Ly (mm) for uniform-ellipsoid distribution\n",
          "please define temporal sig_t (ns) or Lt (ns) for uniform-ellipsoid distribution.\n",
          "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,t\n", sqrt3,
          "please define total length Lt (ns) or rms length sig_t (ns) for longitudinal uniform (t)\n",
          "please define flat to length Lt (ns) or rise length rt (ns) for longitudinal plateau t\n",
          "please define rms temporal length sig_t (ns) for longitudinal gaussian t\n",
          "please define rms temporal length sig_t (ns) for longitudinal parabola t\n"});
}

bool prepare_position_profile(Bunch6dT_Generator &g)
{
  // The mirror case: without a cathode the spread is in z, and the time settings are discarded
  // before the z ones are completed.
  g.emit_t = g.sig_t = g.lt = g.rt = 0.0;
  return prepare_longitudinal(
      g, {g.sig_z, g.lz, g.rz,
          "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution.\n",
          "please define vertical sig_y (mm) or ly (mm) for uniform-ellipsoid distribution.\n",
          "please define temporal sig_z (mm) or lz (mm) for uniform-ellipsoid distribution.\n",
          "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,z\n\n", 2.0 * sqrt3,
          "please define total length lz (mm) or rms length sig_z (mm) for longitudinal uniform (z)\n",
          "please define flat to length lz (mm) or rms length sig_z (mm)  for longitudinal plateau z\n",
          "please define rms length sig_z (mm) for longitudinal gaussian z\n",
          "please define rms length sig_z (mm) for longitudinal parabola z\n"});
}

// A radial profile named by either plane is imposed on both, with common widths. The blocks run in
// a fixed order and each rewrites both names, so the first match wins: radial-gaussian in x with
// radial-uniform in y ends as radial-uniform in both.
bool prepare_radial_space(Bunch6dT_Generator &g)
{
  auto carries = [&](const char *name) { return g.dist_x == name || g.dist_y == name; };
  if (carries("radial-uniform")) {
    HLV::info() << "Radial-Uniform distribution in x-y\n";
    if (!(g.sig_x > 0) && !(g.sig_y > 0) && !(g.lx > 0) && !(g.ly > 0))
      return fail("please define valid sig_x or sig_y or Lx or Ly (mm) for radial transverse distribution\n");
    double sigma = std::max(g.sig_x, g.sig_y), R;
    // A uniform disc of radius R has an rms of R/2 along each axis. The larger rms decides, and
    // lengths count only when no rms is positive: sig_x = 1 and sig_y = 3 give sigma = 3 and R =
    // 6, while lx = 4 alone gives sigma = 2.
    if (sigma > 0) {
      R = 2.0 * sigma;
    } else {
      R = std::max(g.lx, g.ly);
      sigma = R / 2.0;
    }
    g.sig_x = g.sig_y = sigma;
    g.lx = g.ly = R;
    g.dist_x = g.dist_y = "radial-uniform";
  }
  if (carries("radial-gaussian")) {
    HLV::info() << "Radial-Gausian distribution in x-y\n";
    if (!(g.sig_x > 0) && !(g.sig_y > 0))
      return fail("please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution\n");
    // One plane may carry the rms for both; if they differ, the larger is kept. The cut on the
    // next line is merged the same way.
    g.sig_x = g.sig_y = std::max(g.sig_x, g.sig_y);
    g.c_sig_x = g.c_sig_y = std::max(g.c_sig_x, g.c_sig_y);
    g.dist_x = g.dist_y = "radial-gaussian";
  }
  if (carries("radial-parabola")) {
    HLV::info() << "Radial-Parabolic distribution in x-y\n";
    if (!(g.sig_x > 0) && !(g.sig_y > 0))
      return fail("please define valid sig_x or sig_y (mm) for radial-parabola transverse distribution\n");
    g.sig_x = g.sig_y = std::max(g.sig_x, g.sig_y);
    g.dist_x = g.dist_y = "radial-parabola";
  }
  if (carries("radial-plateau")) {
    HLV::info() << "Radial-Plateau distribution in x-y\n";
    // The plane that names the plateau supplies both length and rise, and the other plane's values
    // are overwritten. When both name it, x decides. No maximum is taken here, unlike the other
    // radial profiles.
    if (g.dist_x == "radial-plateau") {
      if (!(g.lx > 0) && !(g.rx > 0))
        return fail("please define valid Lx and or rx  (mm) for radial-plateau transverse distribution\n");
      g.ly = g.lx;
      g.ry = g.rx;
    } else {
      if (!(g.ly > 0) && !(g.ry > 0))
        return fail("please define valid Ly and or ry (mm) for radial-plateau transverse distribution\n");
      g.lx = g.ly;
      g.rx = g.ry;
    }
    g.dist_x = g.dist_y = "radial-plateau";
  }
  return true;
}

// Here dist is a const reference and the widths are writable ones, so prepare_plane can complete
// the generator's fields but not change its choice of profile.
struct PlaneFields {
  const std::string &dist;
  double &sig, &L, &rise;
  const char *uniform_missing, *plateau_missing, *gaussian_missing, *parabola_missing;
};

// The checks of one plane for the profile `kind`; a plane of another profile passes.
bool prepare_plane(const PlaneFields &f, const std::string &kind)
{
  if (f.dist != kind)
    return true;
  if (kind == "uniform") {
    if (!(f.L > 0) && !(f.sig > 0))
      return fail(f.uniform_missing);
    // Fills sig from L when only L is given, because plane_profile takes the width of a uniform
    // plane from sig. With both given, L is replaced: sig = 2 gives L = 3.46.
    if (f.sig > 0)
      f.L = sqrt3 * f.sig;
    else
      f.sig = f.L / sqrt3;
  } else if (kind == "plateau") {
    if (!(f.L > 0) || !(f.rise > 0))
      return fail(f.plateau_missing);
  } else if (!(f.sig > 0)) {
    return fail(kind == "gaussian" ? f.gaussian_missing : f.parabola_missing);
  }
  return true;
}

// The radial step comes first since it can rename a plane. A uniform y beside a radial-gaussian x
// becomes radial and then skips the single-plane checks, so it needs no width of its own.
// Ellipsoid planes pass through unchanged.
bool prepare_transverse(Bunch6dT_Generator &g)
{
  if (!prepare_radial_space(g))
    return false;
  const PlaneFields x{g.dist_x, g.sig_x, g.lx, g.rx,
                      "please define total length Lx (mm) or rms length sig_x (mm) for horizontal uniform (x)\n",
                      "please define flat to length Lx (mm) or rise length rx (mm) for horizontal plateau x\n",
                      "please define rms horizontal length sig_x (mm) o for horizontal gaussian x\n",
                      "please define rms horizontal length sig_x (mm) for horizontal parabola x\n"};
  const PlaneFields y{g.dist_y, g.sig_y, g.ly, g.ry,
                      "please define total length Ly (mm) or rms length sig_y (mm) for vertical uniform (y)\n",
                      "please define flat to length Ly (mm) or rise length ry (mm) for vertical plateau y\n",
                      "please define rms horizontal length sig_y (mm) o for vertical gaussian y\n",
                      "please define rms vertical length sig_y (mm) for vertical parabola y\n"};
  // Profile by profile, the horizontal plane before the vertical one.
  for (const char *kind : {"uniform", "plateau", "gaussian", "parabola"})
    if (!prepare_plane(x, kind) || !prepare_plane(y, kind))
      return false;
  return true;
}

} // namespace

// Validates the settings and completes them in place; the sampler relies on the result. Each step
// uses what the previous ones left, so their order matters. On failure the generator may already
// be partly changed: names lowered, charge and mass set, or widths completed.
bool Bunch6dT_Generator::prepare_space_parameters(size_t N)
{
  for (std::string *s : {&rand_generator, &species, &dist_x, &dist_y, &dist_z, &dist_px, &dist_py, &dist_pz})
    lower_case(*s);
  if (N == 0)
    return fail("please define a valid number of macroparticles\n");
  // Written as a negated comparison so that NaN is refused along with zero and negative charges.
  if (!(q_total > 0))
    return fail("please define a valid bunch charge q_total (nC)\n");
  if (!set_species(*this))
    return false;
  // Relativistic momentum from kinetic energy, in the energy unit of the mass: a mass of 4 and a
  // kinetic energy of 1 give √(1 + 8) = 3. It needs the mass that set_species has just stored.
  p_ref = std::sqrt(ref_ekin * ref_ekin + 2.0 * ref_ekin * mass);
  const std::pair<const char *, std::string *> dists[] = {{"dist_x", &dist_x},   {"dist_y", &dist_y},
                                                          {"dist_z", &dist_z},   {"dist_px", &dist_px},
                                                          {"dist_py", &dist_py}, {"dist_pz", &dist_pz}};
  // An unknown name is only a warning here, given before the name is overwritten so that it shows
  // what was requested. A known name on an axis that does not take it, such as a radial one for z,
  // is an error in check_axes.
  for (const auto &[field, s] : dists) {
    if (!known_distribution_name(*s))
      HLV::warning() << "Bunch6dT_Generator: unknown distribution '" << *s << "' for " << field
                     << ", the gaussian is used instead\n";
    *s = normalize_distribution_name(*s);
  }
  if (!check_axes(*this))
    return false;
  // Must precede prepare_transverse, because an ellipsoid found here replaces the transverse
  // profiles as well.
  if (!(cathode ? prepare_time_profile(*this) : prepare_position_profile(*this)))
    return false;
  return prepare_transverse(*this);
}

namespace {

// The profile of one plane, or of the longitudinal axis (sig_l and the like for z or t).
Profile plane_profile(const std::string &dist, double sig, double cut, double shape, double L, double rise)
{
  // A flat profile of rms sig has a half-width of √3·sig, so a unit table is scaled by that. The
  // profiles below build their widths into the table instead.
  if (dist == "uniform")
    return {InverseCDF(uniform(1.0, table_points)), sqrt3 * sig};
  if (dist == "gaussian")
    return {InverseCDF(generalized_gauss(sig, cut, shape, table_points))};
  if (dist == "plateau")
    return {InverseCDF(plateau(L, rise, table_points))};
  // Reached by any name not matched above, so the caller must have passed check_axes and handled
  // ellipsoid and radial names first.
  return {InverseCDF(parabola(sig, table_points))};
}

// The radius profile of a radial transverse distribution: r = scale·√s.
Profile radial_profile(const Bunch6dT_Generator &g)
{
  // Reads the x fields for the widths, which is enough because prepare_radial_space has made them
  // equal in both planes. The scale 2·sig_x is the disc radius R set there.
  if (g.dist_x == "radial-uniform")
    return {InverseCDF(huniform(1.0, table_points)), 2.0 * g.sig_x};
  if (g.dist_x == "radial-gaussian")
    return {InverseCDF(generalized_hgauss(1.0, g.c_sig_x, g.shape_x, table_points)), g.sig_x};
  if (g.dist_x == "radial-parabola")
    return {InverseCDF(hparabola(1.0, table_points)), 1.5448 * g.sig_x};
  // The table is in units of lx, so the rise is given as a fraction: lx = 4 and rx = 1 give a
  // relative rise of 0.25, and the scale restores the size.
  return {InverseCDF(hplateau(1.0, g.rx / g.lx, table_points)), g.lx};
}

// The particles from coordinates(u) = {x, y, l} of their uniform numbers u; the
// longitudinal coordinate l is the emission time t of a cathode, z otherwise.
template <typename Coordinates>
bool make_particles(const Bunch6dT_Generator &g, ParticleVector<ParticleT> &particles, size_t N,
                    const Uniforms &U, double *sampled, Coordinates coordinates)
{
  // A row returns 1 when a coordinate is not finite, and its chunk succeeds only if for_rows
  // yields 0. Such a particle is still written; the caller turns the false result into an error.
  return particles.grow_by_chunks(N, [&](size_t, size_t i0, size_t i1) {
    return for_rows(i0, i1, &U, 0, 3, [&](size_t i, const double *u) {
             const auto [x, y, l] = coordinates(u);
             ParticleT q;
             q.X = x, q.Y = y;
             // Cathode particles all start at Z = 0 and differ in t0; otherwise they share t0 = 0
             // and differ in Z.
             q.Z = g.cathode ? 0.0 : l;
             q.t0 = g.cathode ? l : 0.0;
             q.mass = g.mass, q.Q = g.charge, q.N = g.nmacro;
             q.set_id(phase_space::row_id(i));
             particles.put(i, q);
             // The array holds three columns of N values, so it needs room for 3N doubles: with N
             // = 100, particle 7 has its x at 7, y at 107 and l at 207.
             sampled[i] = x, sampled[N + i] = y, sampled[2 * N + i] = l;
             return std::isfinite(x) && std::isfinite(y) && std::isfinite(l) ? 0 : 1;
           }) == 0;
  });
}

} // namespace

namespace generator_detail {

// Turns the uniform numbers into particles after prepare_space_parameters has succeeded. Each
// branch only supplies the map from three numbers to x, y and l; make_particles does the storing
// and the finiteness test.
bool sample_space_distribution(const Bunch6dT_Generator &g, ParticleVector<ParticleT> &particles, size_t N,
                               const Uniforms &U, double *sampled)
{
  const bool cathode = g.cathode;
  // Temporal widths are entered in ns, so l is converted as it is sampled; t0 and the third column
  // of sampled both hold the converted value.
  const double time_unit = cathode ? HLV::ns : 1.0;
  const double sig_l = cathode ? g.sig_t : g.sig_z;
  using Coordinates = std::array<double, 3>;
  bool finite;
  if (g.dist_z == "uniform-ellipsoid") {
    const InverseCDF u0(huniform(1.0, table_points)), u1(huniform(1.0, table_points)),
        u2(huniform(1.0, table_points));
    // The semi-axes are taken from the rms values, which complete_ellipsoid_axis has filled even
    // when only lengths were given.
    const double a = sqrt5 * g.sig_x, b = sqrt5 * g.sig_y, c = sqrt5 * sig_l;
    finite = make_particles(g, particles, N, U, sampled, [&](const double *u) {
      // The cube root makes the density uniform in volume: a value of 0.125 gives r = 0.5, since
      // an eighth of a ball lies within half its radius. Likewise cos(theta) is spread evenly over
      // −1 to 1, which avoids crowding at the poles.
      const double r = std::cbrt(u0(u[0])), phi = two_pi * u1(u[1]), theta = std::acos(2.0 * u2(u[2]) - 1.0);
      return Coordinates{a * r * std::sin(theta) * std::cos(phi), b * r * std::sin(theta) * std::sin(phi),
                         c * r * std::cos(theta) * time_unit};
    });
  } else {
    // The longitudinal profile from dimension 2, then the transverse ones from 0 and 1.
    const Profile l = plane_profile(g.dist_z, sig_l, cathode ? g.c_sig_t : g.c_sig_z,
                                    cathode ? g.shape_t : g.shape_z, cathode ? g.lt : g.lz,
                                    cathode ? g.rt : g.rz);
    // Testing x is sufficient, as a radial name has been copied to both planes.
    if (is_radial(g.dist_x)) {
      const Profile s = radial_profile(g);
      finite = make_particles(g, particles, N, U, sampled, [&](const double *u) {
        // The table works in the squared radius, so that equal steps cover equal areas: for a
        // scale of 3, s = 0.25 gives r = 1.5. Dimension 1 becomes the angle, hence x and y both
        // depend on the first two numbers.
        const double r = s.scale * std::sqrt(s.inverse(u[0])), phi = two_pi * u[1];
        return Coordinates{r * std::cos(phi), r * std::sin(phi), l(u[2]) * time_unit};
      });
    } else {
      const Profile x = plane_profile(g.dist_x, g.sig_x, g.c_sig_x, g.shape_x, g.lx, g.rx);
      const Profile y = plane_profile(g.dist_y, g.sig_y, g.c_sig_y, g.shape_y, g.ly, g.ry);
      finite = make_particles(g, particles, N, U, sampled, [&](const double *u) {
        return Coordinates{x(u[0]), y(u[1]), l(u[2]) * time_unit};
      });
    }
  }
  // A distribution that cannot be sampled (a table with a shape exponent of 0, or an
  // infinite width) gives coordinates that are not numbers: such a bunch is no result.
  return finite || fail("the requested distributions give particle coordinates that are not finite\n");
}

} // namespace generator_detail
