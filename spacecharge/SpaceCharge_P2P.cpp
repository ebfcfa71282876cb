#include "spacecharge/SpaceCharge_P2P.hh"

#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <cmath>
#include <limits>

SpaceCharge_P2P &SpaceCharge_P2P::operator=(const SpaceCharge_P2P &other)
{
  if (&other != this) {
    const double d = other.get_Dmin();
    std::lock_guard<std::mutex> lock(busy);
    Dmin = d;
  }
  return *this;
}

void SpaceCharge_P2P::set_Dmin(double d)
{
  if (!(std::isfinite(d) && d > 0.0)) {
    HLV::error() << "the minimum distance Dmin must be a positive finite length [mm]\n";
    return;
  }
  std::lock_guard<std::mutex> lock(busy);
  Dmin = d;
}

double SpaceCharge_P2P::get_Dmin() const
{
  std::lock_guard<std::mutex> lock(busy);
  return Dmin;
}

void SpaceCharge_P2P::compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector)
{
  std::lock_guard<std::mutex> lock(busy);
  compute_force_(F, bunch, selector);
}

void SpaceCharge_P2P::compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector)
{
  std::lock_guard<std::mutex> lock(busy);
  compute_force_(F, bunch, selector);
}

namespace {

// The pair (k, l), k < l, of pair index j in the order (0, 1), (0, 2), ..., (1, 2), ...
void pair_of(size_t j, size_t N, size_t &k, size_t &l)
{
  // Pairs before row k: k N - k (k + 1)/2.  Solve from the closed form, then correct the
  // rounding of the square root.
  const double n = double(N);
  const double disc = (2.0 * n - 1.0) * (2.0 * n - 1.0) - 8.0 * double(j);
  size_t r = size_t(std::max(0.0, std::floor(((2.0 * n - 1.0) - std::sqrt(std::max(disc, 0.0))) / 2.0)));
  auto before = [N](size_t row) { return row * N - row * (row + 1) / 2; };
  while (r > 0 && before(r) > j)
    --r;
  while (before(r + 1) <= j)
    ++r;
  k = r;
  l = j - before(r) + r + 1;
}

// The alive particles that can be placed: the frame moves with their average.
struct PlacedAlive : ParticleSelector {
  bool operator()(const Particle &p) const override { return p.is_valid() && ChangeCoordinates::finite_particle(p); }
  bool operator()(const ParticleT &p) const override { return p.is_valid() && ChangeCoordinates::finite_particle(p); }
};

} // namespace

template <typename Bunch>
void SpaceCharge_P2P::compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector)
{
  // e^2/(4 pi eps0) in MeV mm^2/m.
  constexpr double K = 1.439964485044516e-9;
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  F.setZero(Eigen::Index(N), 3);
  if (N <= 1)
    return;
  const size_t T = std::max<size_t>(HLV::number_of_threads, 1);
  const StaticVector<3> beta = bunch.get_average_particle(PlacedAlive()).get_Vx_Vy_Vz();
  // The caller's selection less the particles that cannot be placed, whose rows are NaN.
  const SelectorCall accepted(selector);
  placed.resize(N);
  parallel_for(T, size_t(0), N, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      placed[i] = accepted(particles[i]);
      if (placed[i] && !ChangeCoordinates::finite_particle(particles[i])) {
        placed[i] = 0;
        F.row(Eigen::Index(i)).setConstant(std::numeric_limits<double>::quiet_NaN());
      }
    }
  });
  frame.change_reference_frame(bunch, beta, placed);
  const std::vector<StaticVector<3>> &positions = frame.positions, &betas = frame.betas;
  const double b2 = dot(beta, beta), gamma = 1.0 / std::sqrt(1.0 - b2), inv_gamma = std::sqrt(1.0 - b2);
  const StaticVector<3> n = gamma > 1.0 ? beta / norm(beta) : StaticVector<3>();
  // The pairs are cut into a fixed number of blocks, whatever the thread count, each
  // summed into its own table and merged in block order: the same bits on any number of
  // threads.
  const size_t P = N * (N - 1) / 2;
  const size_t blocks = std::min<size_t>(P, 32);
  thread_forces.resize(blocks);
  const double D3 = (Dmin * Dmin) * Dmin;
  parallel_for(T, size_t(0), blocks, [&](size_t, size_t b0, size_t b1) {
    for (size_t block = b0; block < b1; ++block) {
      std::vector<KahanSum3> &table = thread_forces[block];
      table.resize(N);
      for (size_t i = 0; i < N; ++i)
        if (placed[i])
          table[i] = KahanSum3();
      const size_t b = block * P / blocks, e = (block + 1) * P / blocks;
      if (b >= e)
        continue;
      size_t k, l;
      pair_of(b, N, k, l);
      for (size_t j = b; j < e; ++j) {
        const auto &pk = particles[k], &pl = particles[l];
        const double QQ = pk.Q * pl.Q;
        if (QQ != 0.0 && !(pk.N == 0.0 && pl.N == 0.0) && placed[k] && placed[l]) {
          const StaticVector<3> d = positions[k] - positions[l];
          const double R = norm(d);
          const double denominator = R > Dmin ? R * (R * R) : D3;
          const double s = (QQ * (1.0 - dot(betas[k], betas[l]))) / denominator;
          table[k].add(pl.N * (s * d));
          table[l].add((-(s * d)) * pk.N);
        }
        if (++l == N) {
          ++k;
          l = k + 1;
        }
      }
    }
  });
  std::vector<KahanSum3> &total = thread_forces[0];
  for (size_t t = 1; t < blocks; ++t)
    for (size_t i = 0; i < N; ++i)
      total[i].add(thread_forces[t][i].value());
  for (size_t i = 0; i < N; ++i) {
    if (!placed[i])
      continue;
    const StaticVector<3> Fp = total[i].value(), &bp = betas[i];
    const double bF = dot(bp, Fp), nF = dot(n, Fp);
    const double scale = (1.0 / (dot(beta, bp) + 1.0)) * inv_gamma * K;
    for (int q = 0; q < 3; ++q)
      F(Eigen::Index(i), q) = ((gamma * beta[q] * bF + (gamma - 1.0) * n[q] * nF) + Fp[q]) * scale;
  }
}

template void SpaceCharge_P2P::compute_force_(MatrixNd &, const Bunch6d &, const ParticleSelector &);
template void SpaceCharge_P2P::compute_force_(MatrixNd &, const Bunch6dT &, const ParticleSelector &);
