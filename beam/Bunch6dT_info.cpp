/*
 * Reduces the selected particles to one record of means, spreads, emittances and Twiss functions,
 * and reads values back out of such a record by %-tokens. get_info finds the reference particle
 * and passes its mass and momentum on with the particles; the moments gathered from them go to
 * make_info, which does the arithmetic. The reference only sets the scale of emittances and betas,
 * while centroids and spreads come from the moments alone.
 */
#include "beam/Bunch6dT_info.hh"

#include "beam/Bunch6dT.hh"
#include "beam/Bunch6dT_info_stats.hh"
#include "beam/StatisticsTokens.hh"

#include "core/Messages.hh"

#include <cmath>

namespace {

using R = Bunch6dT_info;
template <double R::*M>
constexpr double (*field)(const R &) = record_field<M, R>;

// The magnitude of the mean momentum vector, not the mean of the magnitudes: two particles with
// opposite momenta give 0.
double mean_momentum(const R &r) { return std::hypot(r.mean_Px, r.mean_Py, r.mean_Pz); }

// Every name comes before the shorter names it begins with.
constexpr auto vocabulary = join_tokens(
    std::to_array<RecordToken<R>>({
        {"sigma_Px", field<&R::sigma_Px>}, {"sigma_Py", field<&R::sigma_Py>},
        {"sigma_Pz", field<&R::sigma_Pz>}, {"emitt_6d", field<&R::emitt_6d>},
        {"emitt_4d", field<&R::emitt_4d>}, {"rmax99.9", field<&R::rmax99p9>},
        {"disp_px", field<&R::disp_px>},   {"disp_py", field<&R::disp_py>},
        {"sigma_X", field<&R::sigma_X>},   {"sigma_Y", field<&R::sigma_Y>},
        {"sigma_Z", field<&R::sigma_Z>},   {"sigma_E", field<&R::sigma_E>},
        {"emitt_x", field<&R::emitt_x>},   {"emitt_y", field<&R::emitt_y>},
        {"emitt_z", field<&R::emitt_z>},   {"alpha_x", field<&R::alpha_x>},
        {"alpha_y", field<&R::alpha_y>},   {"alpha_z", field<&R::alpha_z>},
        {"mean_Px", field<&R::mean_Px>},   {"mean_Py", field<&R::mean_Py>},
        {"mean_Pz", field<&R::mean_Pz>},   {"mean_Sx", field<&R::mean_Sx>},
        {"mean_Sy", field<&R::mean_Sy>},   {"mean_Sz", field<&R::mean_Sz>},
        {"mean_Pc", mean_momentum},        {"mean_P", mean_momentum},
        {"mean_X", field<&R::mean_X>},     {"mean_Y", field<&R::mean_Y>},
        {"mean_S", field<&R::mean_Z>},     {"mean_Z", field<&R::mean_Z>},
    }),
    shared_tail_tokens<R>, std::to_array<RecordToken<R>>({{"t", field<&R::t>}}));

} // namespace

std::vector<double> Bunch6dT_info::get_bunch_info(const char *format) const
{
  return read_record_tokens(*this, format, vocabulary);
}

namespace bunch6dT_stats {

Bunch6dT_info make_info(double t, const Moments &m, const TransverseExtents &extents,
                        double m_ref, double P_ref)
{
  Bunch6dT_info info;
  info.t = t;
  // An empty selection keeps its time and leaves every other field at 0, which avoids the
  // divisions below.
  if (m.count == 0)
    return info;
  info.mean_X = m.mean[X], info.mean_Y = m.mean[Y], info.mean_Z = m.mean[Z];
  info.mean_Px = m.mean[Px], info.mean_Py = m.mean[Py], info.mean_Pz = m.mean[Pz];
  info.mean_E = m.mean[E];
  // A difference of means equals the mean of the differences, so this holds for a bunch of mixed
  // masses too.
  info.mean_K = m.mean[E] - m.mean[mass];
  info.mean_Sx = m.mean[Sx], info.mean_Sy = m.mean[Sy], info.mean_Sz = m.mean[Sz];
  set_extent_fields(info, extents, m.sum[N]);

  // Σ over (X, Px, Y, Py, Z, Pz).  One selected particle gives 0/0 variances: NaN spreads.
  const Covariance<6> &s = m.cov;
  info.sigma_X = std::sqrt(s[0][0]), info.sigma_Y = std::sqrt(s[2][2]);
  info.sigma_Z = std::sqrt(s[4][4]);
  info.sigma_Px = std::sqrt(s[1][1]), info.sigma_Py = std::sqrt(s[3][3]);
  info.sigma_Pz = std::sqrt(s[5][5]);
  info.sigma_E = std::sqrt(m.var[E]);
  // The roots reduce the determinants to the size of a single-plane emittance. Without coupling,
  // the 4D value is √(εx·εy), so 1 and 4 give 2. It relies on X, Px, Y, Py being the first four
  // rows.
  info.emitt_6d = (std::pow(abs_determinant(s, 6), 0.16666666666666666) * 1000.0) / m_ref;
  info.emitt_4d = (std::pow(abs_determinant(s, 4), 0.25) * 1000.0) / m_ref;

  const PlaneEmittances e = plane_emittances(s);
  if (e.dispersive) {
    const double var_Pz = info.sigma_Pz * info.sigma_Pz;
    // Covariance over variance is the slope against Pz; the factor mean_Pz makes it relative. A
    // covariance of 2, a mean_Pz of 100 and a variance of 4 give 50 mm.
    info.disp_x = (s[0][5] * info.mean_Pz) / var_Pz;
    info.disp_y = (s[2][5] * info.mean_Pz) / var_Pz;
    info.disp_z = (info.mean_Pz * s[4][5]) / var_Pz;
    info.disp_px = s[1][5] / var_Pz, info.disp_py = s[3][5] / var_Pz;
  }
  info.emitt_x = (e.x * 1000.0) / m_ref, info.emitt_y = (e.y * 1000.0) / m_ref;
  info.emitt_z = (e.z * 1000.0) / m_ref;
  // Alphas and betas must divide by the same emittance, so x and y use e.x0 and e.y0 here and in
  // gx and gy, not the e.x and e.y reported above.
  info.alpha_x = -s[0][1] / e.x0, info.alpha_y = -s[2][3] / e.y0, info.alpha_z = -s[4][5] / e.z;

  // Geometric emittances [mm·mrad] make the betas come out in m.
  const double gx = (e.x0 * 1000.0) / P_ref, gy = (e.y0 * 1000.0) / P_ref;
  const double gz = (e.z * 1000.0) / P_ref;
  if (e.dispersive) {
    // Removes the part of the variance explained by the correlation with Pz: a variance of 5, a
    // covariance of 4 and a sigma_Pz of 2 leave 5 − 4 = 1.
    const auto corrected = [&](size_t a) {
      const double q = s[a][5] / info.sigma_Pz;
      return s[a][a] - q * q;
    };
    info.beta_x = corrected(0) / gx, info.beta_y = corrected(2) / gy;
    info.beta_z = corrected(4) / gz;
  } else {
    info.beta_x = s[0][0] / gx, info.beta_y = s[2][2] / gy, info.beta_z = s[4][4] / gz;
  }
  return info;
}

} // namespace bunch6dT_stats

Bunch6dT_info Bunch6dT::get_info(const ParticleSelector &selector) const
{
  std::vector<double> &work = ExtentCollector::thread_scratch();
  // The reference particle is the first with id 0 if the selection takes it.
  ParticleT ref;
  // An empty bunch skips the search and the warning; its default reference does no harm, since
  // make_info returns before using it as a divisor.
  if (!particles.empty() && !get_reference_particle(ref, selector))
    HLV::warning() << "as the beam's first particle was lost, Bunch6dT::get_info() will use the "
                      "beam centroid as reference particle.\n";
  return bunch6dT_stats::compute_info(particles.data(), particles.size(), SelectorCall(selector), t,
                                      ref.mass, std::hypot(ref.Px, ref.Py, ref.Pz), work);
}
