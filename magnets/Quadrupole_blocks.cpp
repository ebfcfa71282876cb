#include "beam/ParticleBlock.hh"
#include "magnets/MagnetMaps.hh"
#include "magnets/Quadrupole.hh"

namespace {

// What a pass of Quadrupole::track0 keeps for all its particles.
struct QuadPass {
  double strength_per_length;   // MeV/m^2: k = strength_per_length Q / Pc
  double length;                // m
  int i0, i1, N;
  Aperture aperture;
};

constexpr size_t B = ParticleBlock::size;

// Aperture::contains in the lanes: the three shapes' tests without a branch, the
// aperture's own picked.
inline int64_t inside(const Aperture &a, bool open, double x, double y)
{
  const int64_t rectangle = (a.rx > std::fabs(x)) & (a.ry > std::fabs(y));
  const int64_t ellipse = a.rx * a.rx * a.ry * a.ry > x * x * a.ry * a.ry + y * y * a.rx * a.rx;
  const int64_t shaped = a.shape == Aperture::RECTANGULAR ? rectangle : ellipse;
  return shaped | int64_t(open);
}

// QuadStep (MagnetMaps.hh) for both planes of a block, operation for operation, but for
// the sine and cosine and their hyperbolic twins, which come from their series
// (oscillation::).  A lane takes the block path when its particle is alive, carries no
// spin, has a phase advance per step within the series' range and an energy with a plain
// root; the others are left to track0, whole: which path a particle takes depends on
// nothing but the particle.
struct QuadLanes {
  alignas(64) double k[B], Cx[B], Sx[B], Tx[B], Cy[B], Sy[B], Ty[B], per_length[B], proper[B], S_lost[B];
  alignas(64) int64_t block_path[B], going[B];

  HLV_BLOCK_KERNEL void prepare(const ParticleBlock &b, const double *spin, const QuadPass &q, double dl)
  {
    for (size_t j = 0; j < B; ++j) {
      const double kj = q.strength_per_length * (b.Q[j] / b.Pc[j]);
      const double w = std::sqrt(std::fabs(kj));
      const double a = w * dl;
      const double s = oscillation::odd<-1>(a), c = oscillation::even<-1>(a);
      const double sh = oscillation::odd<1>(a), ch = oscillation::even<1>(a);
      // k > 0: cos/sin in x, cosh/sinh in y; k < 0 the other way round; k = 0 a drift.
      const double S_circular = s / w, T_circular = w * s, S_hyperbolic = sh / w, T_hyperbolic = -(w * sh);
      // (One select per statement: nested ones keep the loop from vectorising.)
      const bool focusing = kj > 0.0, flat = kj == 0.0;
      const double Cx_ = focusing ? c : ch, Sx_ = focusing ? S_circular : S_hyperbolic;
      const double Tx_ = focusing ? T_circular : T_hyperbolic;
      const double Cy_ = focusing ? ch : c, Sy_ = focusing ? S_hyperbolic : S_circular;
      const double Ty_ = focusing ? T_hyperbolic : T_circular;
      Cx[j] = flat ? 1.0 : Cx_;
      Sx[j] = flat ? dl : Sx_;
      Tx[j] = flat ? 0.0 : Tx_;
      Cy[j] = flat ? 1.0 : Cy_;
      Sy[j] = flat ? dl : Sy_;
      Ty[j] = flat ? 0.0 : Ty_;
      k[j] = kj;
      const double energy_squared = b.mass[j] * b.mass[j] + b.Pc[j] * b.Pc[j];
      const double E = std::sqrt(energy_squared);
      per_length[j] = E / std::fabs(b.Pc[j]);
      proper[j] = b.mass[j] / E;
      const int64_t plain = (energy_squared >= 0x1p-968) & (energy_squared < std::numeric_limits<double>::infinity());
      block_path[j] = b.live[j] & int64_t(std::isnan(spin[j])) & int64_t(oscillation::by_series(a)) & plain;
      going[j] = block_path[j];
      S_lost[j] = 0.0;
    }
  }

  // One step from boundary i: the aperture test at its start, then the map.
  HLV_BLOCK_KERNEL void step(ParticleBlock &b, const QuadPass &q, bool open, int i, double dl)
  {
    const double S_here = i * q.length / q.N;
    for (size_t j = 0; j < B; ++j) {
      const double x = b.x[j], xp = b.xp[j], y = b.y[j], yp = b.yp[j];
      const int64_t in = inside(q.aperture, open, x, y);
      const int64_t stops = going[j] & !in;
      S_lost[j] = stops ? S_here : S_lost[j];
      const int64_t go = going[j] & in;
      going[j] = go;
      const double hx = half_slope_square(k[j], dl, Sx[j], Cx[j], x, xp);
      const double hy = half_slope_square(-k[j], dl, Sy[j], Cy[j], y, yp);
      const double dL = 1000.0 * dl + 1e-3 * (hx + hy);
      const double dt = dL * per_length[j];
      const double dtau = dt * proper[j];
      const double L = b.lifetime[j];
      const int64_t spends = go & !((L == std::numeric_limits<double>::infinity()) & std::isfinite(dtau));
      b.x[j] = go ? Cx[j] * x + Sx[j] * xp : x;
      b.xp[j] = go ? -Tx[j] * x + Cx[j] * xp : xp;
      b.y[j] = go ? Cy[j] * y + Sy[j] * yp : y;
      b.yp[j] = go ? -Ty[j] * y + Cy[j] * yp : yp;
      b.t[j] = go ? b.t[j] + dt : b.t[j];
      b.lifetime[j] = spends ? L - dtau : L;
    }
  }

  static double half_slope_square(double k, double dl, double S, double C, double u, double up)
  {
    return 0.5 * (0.5 * (dl + S * C) * up * up + 0.5 * k * (dl - S * C) * u * u - (1.0 - C * C) * u * up);
  }
};

void quad_lanes(ParticleBlock &b, QuadLanes &lanes, const double *spin, const QuadPass &q)
{
  const int dir = q.i1 > q.i0 ? 1 : -1;
  const double dl = dir * q.length / q.N;
  const bool open = q.aperture.lets_everything_through();
  lanes.prepare(b, spin, q, dl);
  for (int i = q.i0; i != q.i1; i += dir)
    lanes.step(b, q, open, i, dl);
}

} // namespace

size_t Quadrupole::track0_pass(const Quadrupole &e, const Particle *from, Particle *p, size_t n, int i0, int i1,
                               int N, size_t thread, Particle *to)
{
  if (e.length == 0.0 || i0 == i1)
    return track0_each(e, from, p, n, i0, i1, N, thread, to);
  const QuadPass q{e.k1.strength / e.length, e.length, i0, i1, N, e.aperture};
  QuadLanes lanes;
  return for_each_block(from, p, n, [&](ParticleBlock &b, Particle *first) {
    alignas(64) double spin[B];
    for (size_t j = 0; j < B; ++j)
      spin[j] = j < b.count ? first[j].anomalous_magnetic_moment : std::numeric_limits<double>::quiet_NaN();
    quad_lanes(b, lanes, spin, q);
    size_t lost = 0;
    for (size_t j = 0; j < b.count; ++j) {
      if (!b.live[j])
        continue;
      Particle &r = first[j];
      if (!lanes.block_path[j]) {
        track0_keeping_finite(e, r, i0, i1, N, thread);
      } else if (!has_finite_coordinates(b.x[j], b.xp[j], b.y[j], b.yp[j], b.t[j], r.Pc)) [[unlikely]] {
        r.lost_at(step_position(i0, N, e.length));   // r still holds its state from before the pass
      } else {
        r.x = b.x[j], r.xp = b.xp[j], r.y = b.y[j], r.yp = b.yp[j], r.t = b.t[j];
        if (!(b.lifetime[j] == r.lifetime))
          r.lifetime = b.lifetime[j];
        if (!lanes.going[j])
          r.lost_at(lanes.S_lost[j]);
      }
      lost += !r.is_valid();
    }
    return lost;
  }, to);
}
