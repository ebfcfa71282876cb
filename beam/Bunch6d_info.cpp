#include "beam/Bunch6d_info.hh"

#include "beam/Bunch6d.hh"
#include "beam/Bunch6d_info_stats.hh"
#include "beam/StatisticsTokens.hh"

#include "core/Messages.hh"

#include <cmath>

namespace {

using R = Bunch6d_info;
template <double R::*M>
constexpr double (*field)(const R &) = record_field<M, R>;

// Every name comes before the shorter names it begins with.
const std::array<RecordToken<R>, 51> vocabulary = {{
    {"sigma_px", field<&R::sigma_px>}, {"sigma_py", field<&R::sigma_py>},
    {"sigma_pt", field<&R::sigma_pt>}, {"emitt_6d", field<&R::emitt_6d>},
    {"emitt_4d", field<&R::emitt_4d>}, {"rmax99.9", field<&R::rmax99p9>},
    {"disp_px", field<&R::disp_px>},   {"disp_py", field<&R::disp_py>},
    {"sigma_x", field<&R::sigma_x>},   {"sigma_y", field<&R::sigma_y>},
    {"sigma_t", field<&R::sigma_t>},   {"sigma_E", field<&R::sigma_E>},
    {"sigma_P", field<&R::sigma_P>},   {"emitt_x", field<&R::emitt_x>},
    {"emitt_y", field<&R::emitt_y>},   {"emitt_z", field<&R::emitt_z>},
    {"alpha_x", field<&R::alpha_x>},   {"alpha_y", field<&R::alpha_y>},
    {"alpha_z", field<&R::alpha_z>},   {"mean_xp", field<&R::mean_xp>},
    {"mean_yp", field<&R::mean_yp>},   {"mean_Px", field<&R::mean_Px>},
    {"mean_Py", field<&R::mean_Py>},   {"mean_Pz", field<&R::mean_Pz>},
    {"mean_Sx", field<&R::mean_Sx>},   {"mean_Sy", field<&R::mean_Sy>},
    {"mean_Sz", field<&R::mean_Sz>},   {"mean_Pc", field<&R::mean_P>},
    {"mean_x", field<&R::mean_x>},     {"mean_y", field<&R::mean_y>},
    {"mean_t", field<&R::mean_t>},     {"mean_P", field<&R::mean_P>},
    {"mean_K", field<&R::mean_K>},     {"mean_E", field<&R::mean_E>},
    {"beta_x", field<&R::beta_x>},     {"beta_y", field<&R::beta_y>},
    {"beta_z", field<&R::beta_z>},     {"disp_x", field<&R::disp_x>},
    {"disp_y", field<&R::disp_y>},     {"disp_z", field<&R::disp_z>},
    {"rmax99", field<&R::rmax99>},     {"xmax99", field<&R::xmax99>},
    {"ymax99", field<&R::ymax99>},     {"rmax90", field<&R::rmax90>},
    {"xmax90", field<&R::xmax90>},     {"ymax90", field<&R::ymax90>},
    {"rmax", field<&R::rmax>},         {"xmax", field<&R::xmax>},
    {"ymax", field<&R::ymax>},         {"N", field<&R::transmission>},
    {"S", field<&R::S>},
}};

} // namespace

std::vector<double> Bunch6d_info::get_bunch_info(const char *format) const
{
  return read_record_tokens(*this, format, vocabulary);
}

namespace bunch6d_stats {

Bunch6d_info make_info(double S, const Moments &m, const TransverseExtents &extents, double m_ref,
                       double P_ref)
{
  Bunch6d_info info;
  info.S = S;
  if (m.count == 0)
    return info;
  info.mean_x = m.mean[x], info.mean_y = m.mean[y], info.mean_t = m.mean[t];
  info.mean_xp = m.mean[xp], info.mean_yp = m.mean[yp];
  info.mean_Px = m.mean[Px], info.mean_Py = m.mean[Py], info.mean_Pz = m.mean[Pz];
  info.mean_P = m.mean[Pc];
  info.mean_E = m.mean[E];
  info.mean_K = m.mean[E] - m.mean[mass];
  info.mean_Sx = m.mean[Sx], info.mean_Sy = m.mean[Sy], info.mean_Sz = m.mean[Sz];
  info.rmax = extents.r.max, info.rmax90 = extents.r.q90, info.rmax99 = extents.r.q99;
  info.rmax99p9 = extents.r.q999;
  info.xmax = extents.x.max, info.xmax90 = extents.x.q90, info.xmax99 = extents.x.q99;
  info.ymax = extents.y.max, info.ymax90 = extents.y.q90, info.ymax99 = extents.y.q99;
  info.transmission = m.sum[N];
  if (m.count < 2)
    return info;

  // Σ over (x, xp, y, yp, t, pt), pt = 1000·E/P_ref in ‰.
  Covariance<6> s = m.cov;
  const double pt_scale = 1000.0 / P_ref;
  for (size_t j = 0; j < 5; ++j)
    s[j][5] = s[5][j] = m.cov[j][5] * pt_scale;
  s[5][5] = (m.var[E] * 1e6) / (P_ref * P_ref);

  const double bg_ref = P_ref / m_ref;
  info.emitt_6d = std::pow(abs_determinant(s, 6), 0.16666666666666666) * bg_ref;
  info.emitt_4d = std::pow(abs_determinant(s, 4), 0.25) * bg_ref;
  info.sigma_x = std::sqrt(s[0][0]), info.sigma_y = std::sqrt(s[2][2]);
  info.sigma_t = std::sqrt(s[4][4]);
  info.sigma_E = std::sqrt(m.var[E]);
  info.sigma_P = std::sqrt(m.var[Pc]);
  info.sigma_px = (1000.0 * std::sqrt(m.var[Px])) / P_ref;
  info.sigma_py = (1000.0 * std::sqrt(m.var[Py])) / P_ref;
  info.sigma_pt = (1000.0 * info.sigma_E) / P_ref;

  const double ex = plane_emittance(s, 0, 1), ey = plane_emittance(s, 2, 3);
  const double ez = plane_emittance(s, 4, 5);
  const double s55 = s[5][5];
  const bool dispersive = s55 != 0.0;  // NaN counts as dispersive
  double ex0 = ex, ey0 = ey;           // dispersion-free emittances
  if (dispersive) {
    info.disp_x = s[0][5] / s55, info.disp_px = s[1][5] / s55;
    info.disp_y = s[2][5] / s55, info.disp_py = s[3][5] / s55;
    info.disp_z = s[4][5] / s55;
    ex0 = std::sqrt(dispersion_free_determinant(s, 0, 1) / s55);
    ey0 = std::sqrt(dispersion_free_determinant(s, 2, 3) / s55);
  }
  info.emitt_x = bg_ref * ex, info.emitt_y = bg_ref * ey, info.emitt_z = bg_ref * ez;
  info.alpha_x = -s[0][1] / ex0, info.alpha_y = -s[2][3] / ey0, info.alpha_z = -s[4][5] / ez;
  if (dispersive) {
    info.beta_x = (s[0][0] - (s[0][5] * s[0][5]) / s55) / ex0;
    info.beta_y = (s[2][2] - (s[2][5] * s[2][5]) / s55) / ey0;
    info.beta_z = (s[4][4] - (s[4][5] * s[4][5]) / s55) / ez;
  } else {
    info.beta_x = s[0][0] / ex, info.beta_y = s[2][2] / ey, info.beta_z = s[4][4] / ez;
  }
  return info;
}

} // namespace bunch6d_stats

Bunch6d_info Bunch6d::get_info(const ParticleSelector &selector) const
{
  // The reference particle is the first with id 0 if alive, whatever the selection.
  Particle ref;
  if (!particles.empty() && !get_reference_particle(ref))
    HLV::warning() << "as the beam's first particle was lost, Bunch6d::get_info() will use the "
                      "beam centroid as reference particle.\n";
  return bunch6d_stats::compute_info(particles.data(), particles.size(), SelectorCall(selector), S,
                                     ref.mass, ref.Pc, info_weight, info_work);
}
