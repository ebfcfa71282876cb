/*
 * Reduces the selected particles of a bunch to one record of means, spreads, emittances, optics
 * values and extents, and reads values back out of such a record by token name.
 * Bunch6d::get_info() samples the extents, gathers moments block by block, combines them, finishes
 * the extents and passes the totals to make_info(), which derives the fields. The reference
 * particle supplies only the mass and momentum used for scaling. Token reading needs the finished
 * record alone, not the bunch.
 */
#include "beam/Bunch6d_info.hh"

#include "beam/Bunch6d.hh"
#include "beam/Bunch6d_info_stats.hh"
#include "beam/StatisticsTokens.hh"

#include "core/Messages.hh"

#include <cmath>

namespace {

using R = Bunch6d_info;
// Fixes the record type, so that a vocabulary entry has to name just the member it reads.
template <double R::*M>
constexpr double (*field)(const R &) = record_field<M, R>;

// Every name comes before the shorter names it begins with.
constexpr auto vocabulary = join_tokens(
    std::to_array<RecordToken<R>>({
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
    }),
    shared_tail_tokens<R>, std::to_array<RecordToken<R>>({{"S", field<&R::S>}}));

} // namespace

std::vector<double> Bunch6d_info::get_bunch_info(const char *format) const
{
  return read_record_tokens(*this, format, vocabulary);
}

namespace bunch6d_stats {

// With no particle counted the record holds S and zeros; with one it also holds means and extents.
// Scaling by P_ref and m_ref starts at two particles.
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
  // The mean is linear, so this equals the mean of each particle's own E − mass, even when masses
  // differ.
  info.mean_K = m.mean[E] - m.mean[mass];
  info.mean_Sx = m.mean[Sx], info.mean_Sy = m.mean[Sy], info.mean_Sz = m.mean[Sz];
  set_extent_fields(info, extents, m.sum[N]);
  // One particle has no spread: the fields below keep their zeros rather than become quotients of
  // vanishing values.
  if (m.count < 2)
    return info;

  // Σ over (x, xp, y, yp, t, pt), pt = 1000·E/P_ref in ‰.
  Covariance<6> s = m.cov;
  const double pt_scale = 1000.0 / P_ref;
  // The last column of m.cov is against E, so one factor turns it into pt: P_ref = 200 MeV/c gives
  // 5 ‰ per MeV. The diagonal is left out because it takes the factor squared.
  for (size_t j = 0; j < 5; ++j)
    s[j][5] = s[5][j] = m.cov[j][5] * pt_scale;
  s[5][5] = (m.var[E] * 1e6) / (P_ref * P_ref);

  // βγ of the reference particle, which turns geometric emittances into normalised ones.
  const double bg_ref = P_ref / m_ref;
  // The roots bring a determinant back to one plane's emittance: uncoupled planes of 2 and 8 give
  // a 4×4 determinant of 4 · 64 = 256, whose fourth root is 4, their geometric mean.
  info.emitt_6d = std::pow(abs_determinant(s, 6), 0.16666666666666666) * bg_ref;
  info.emitt_4d = std::pow(abs_determinant(s, 4), 0.25) * bg_ref;
  info.sigma_x = std::sqrt(s[0][0]), info.sigma_y = std::sqrt(s[2][2]);
  info.sigma_t = std::sqrt(s[4][4]);
  info.sigma_E = std::sqrt(m.var[E]);
  info.sigma_P = std::sqrt(m.var[Pc]);
  info.sigma_px = (1000.0 * std::sqrt(m.var[Px])) / P_ref;
  info.sigma_py = (1000.0 * std::sqrt(m.var[Py])) / P_ref;
  info.sigma_pt = (1000.0 * info.sigma_E) / P_ref;

  const PlaneEmittances e = plane_emittances(s);
  const double s55 = s[5][5];
  // Division by s55 happens only in the dispersive branches; otherwise the dispersions stay 0.
  if (e.dispersive) {
    info.disp_x = s[0][5] / s55, info.disp_px = s[1][5] / s55;
    info.disp_y = s[2][5] / s55, info.disp_py = s[3][5] / s55;
    info.disp_z = s[4][5] / s55;
  }
  info.emitt_x = bg_ref * e.x, info.emitt_y = bg_ref * e.y, info.emitt_z = bg_ref * e.z;
  // Alpha and beta divide by the emittances without the bg_ref factor, unlike the emittance fields
  // above.
  info.alpha_x = -s[0][1] / e.x0, info.alpha_y = -s[2][3] / e.y0, info.alpha_z = -s[4][5] / e.z;
  if (e.dispersive) {
    // The part of the variance that follows pt is taken out first: s[0][0] = 5, s[0][5] = 4 and
    // s55 = 4 leave 5 − 16/4 = 1.
    info.beta_x = (s[0][0] - (s[0][5] * s[0][5]) / s55) / e.x0;
    info.beta_y = (s[2][2] - (s[2][5] * s[2][5]) / s55) / e.y0;
    info.beta_z = (s[4][4] - (s[4][5] * s[4][5]) / s55) / e.z;
  } else {
    info.beta_x = s[0][0] / e.x, info.beta_y = s[2][2] / e.y, info.beta_z = s[4][4] / e.z;
  }
  return info;
}

} // namespace bunch6d_stats

Particle bunch6d_stats::reference_particle(const Bunch6d &bunch)
{
  // The reference particle is the first with id 0 if alive, whatever the selection.
  Particle ref;
  // The size is tested first, so an empty bunch returns a default Particle without a warning.
  if (bunch.size() != 0 && !bunch.get_reference_particle(ref))
    HLV::warning() << "as the beam's first particle was lost, Bunch6d::get_info() will use the "
                      "beam centroid as reference particle.\n";
  return ref;
}

Bunch6d_info Bunch6d::get_info(const ParticleSelector &selector) const
{
  using namespace bunch6d_stats;
  using statistics_detail::block_size;
  std::vector<double> &work = ExtentCollector::thread_scratch();
  const Particle ref = reference_particle(*this);
  const Particle *p = particles.data();
  const size_t n = particles.size();
  TransverseExtents extents;
  if (n == 0)
    return make_info(S, Moments(), extents, ref.mass, ref.Pc);
  const SelectorCall select(selector);
  // A null selection makes the kernel test for alive particles itself, which also lets it use
  // AVX-512 where available.
  const bool alive_only = selector.is_default();
  // Shared by the sampling and the finishing of the extents, while the block loop asks the
  // selector again: a custom selector must give the same answer for a particle each time.
  const auto xy = [&](size_t i, double &x, double &y) {
    if (!select(p[i]))
      return false;
    x = p[i].x, y = p[i].y;
    return true;
  };
  ExtentCollector collector(work, n);
  collector.sample(p, xy);
  std::vector<Block> blocks(statistics_detail::block_count(n));
  statistics_detail::for_each_block(n, [&](size_t b, size_t i0, size_t i1) {
    // Any other selector is asked once per particle before the kernel, which reads its
    // answers.
    uint8_t chosen[block_size];
    // Answers are indexed from the block's start, as the kernel receives p + i0: particle i0 + 3
    // answers in chosen[3].
    if (!alive_only)
      for (size_t i = i0; i < i1; ++i)
        chosen[i - i0] = select(p[i]);
    // The kernel updates this local copy's counts and maxima; kept_block() then hands them back to
    // the collector.
    ExtentCollector::BlockKeep keep = collector.block_keep(b);
    blocks[b] = particle_block_moments(p + i0, i1 - i0, alive_only ? nullptr : chosen, &keep);
    collector.kept_block(b, keep);
  });
  const Moments m = statistics_detail::combine_block_moments(blocks);
  // Must follow the combination, since it needs the selected count of the whole bunch.
  finish_extents(collector, p, n, xy, m.count, extents);
  return make_info(S, m, extents, ref.mass, ref.Pc);
}
