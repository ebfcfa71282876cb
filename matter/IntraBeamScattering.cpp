#include "matter/IntraBeamScattering.hh"

#include "core/ConstructionFailure.hh"
#include "core/Lorentz.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/Interruption.hh"
#include "matter/PoissonInversion.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <tuple>

namespace {

constexpr double E2_M = 1.4399645478469022e-15;   // e^2 / (4 pi eps0) [MeV m]
constexpr double pi = std::numbers::pi;
// Collisions, about, between two interruption checks (some tens of milliseconds).
constexpr double batch_work = 1 << 20;
// A pair is kept for a sub-step in which the typical pair of the densest cell (the geometric
// mean over its pairs) collects a sum of 1 - cos theta of about `substep_turn`; a step has
// at most `most_substeps`.
constexpr double substep_turn = 5e-3;
constexpr size_t most_substeps = 100;
// The most collisions a pair resolves one by one, on average, in one step.
constexpr double most_resolved = 1e4;

// The lab position [mm] of a particle at the bunch's common time t_ref (along S: carried
// along its line from its own arrival time; in time: where it is).
StaticVector<3> lab_position(const Particle &p, double t_ref)
{
  const StaticVector<3> u = p.get_Vx_Vy_Vz();
  const double dt = t_ref - p.t;
  return StaticVector<3>(p.x + u[0] * dt, p.y + u[1] * dt, u[2] * dt);
}
StaticVector<3> lab_position(const ParticleT &p, double) { return StaticVector<3>(p.X, p.Y, p.Z); }
double common_time(const Bunch6d &bunch) { return bunch.get_t_mean(); }
double common_time(const Bunch6dT &) { return 0.0; }
// The force that the element's kick over the step (dS_mm along S, dt_mm in time) turns
// into the change dP exactly, so that a pair keeps the energy its collisions keep.
StaticVector<3> force_for(const Particle &p, const StaticVector<3> &dP, double dS_mm)
{
  return p.force_for_momentum_change(dP, dS_mm / 1000.0);
}
StaticVector<3> force_for(const ParticleT &p, const StaticVector<3> &dP, double dt_mm)
{
  return p.force_for_momentum_change(dP, dt_mm);
}

FourVector four(double t, const StaticVector<3> &v) { return FourVector(t, v[0], v[1], v[2]); }
StaticVector<3> space(const FourVector &v) { return StaticVector<3>(v[1], v[2], v[3]); }

double seconds_since(std::chrono::steady_clock::time_point since)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The unit vector d turned by the angle theta with 1 - cos theta = t, at an azimuth drawn
// from g.  The azimuth is measured in a basis around d that has no singular direction
// (Frisvad; Duff et al.), so that long chains of turns keep d a unit vector.
StaticVector<3> deflect(const StaticVector<3> &d, double t, EffectRng::Stream &g)
{
  const double phi = 2.0 * pi * g.uniform();
  const double sign = std::copysign(1.0, d[2]), a = -1.0 / (sign + d[2]), b = d[0] * d[1] * a;
  const StaticVector<3> e1(1.0 + sign * d[0] * d[0] * a, sign * b, -sign * d[0]);
  const StaticVector<3> e2(b, sign + d[1] * d[1] * a, -d[1]);
  const double st = std::sqrt(t * (2.0 - t));
  return d * (1.0 - t) + e1 * (st * std::cos(phi)) + e2 * (st * std::sin(phi));
}

// The sum of 1 - cos theta of the Rutherford deflections tan(theta/2) = b90 / b at impact
// parameters b^2 between lo and hi [m^2], `crossed` partners per m^2 being swept:
// crossed 2 pi b90^2 ln((hi + b90^2) / (lo + b90^2)), written to stay finite for any b90.
double turn_between(double crossed, double lo, double hi, double b90_2)
{
  const double r = (hi - lo) / (lo + b90_2);
  return crossed * 2.0 * pi * (hi - lo) * (r > 0.0 ? std::log1p(r) / r : 1.0) / (1.0 + lo / b90_2);
}

// ln k!: exact below 10, else Stirling's series (to some 1e-13 there).
double log_factorial(double k)
{
  static constexpr double small[10] = {0.0, 0.0, 0.69314718055994531, 1.791759469228055, 3.1780538303479458,
                                       4.7874917427820458, 6.5792512120101012, 8.5251613610654147,
                                       10.604602902745251, 12.801827480081469};
  if (k < 10.0)
    return small[int(k)];
  const double x = k + 1.0, r = 1.0 / (x * x);
  return (x - 0.5) * std::log(x) - x + 0.91893853320467274 + (1.0 / 12 - r * (1.0 / 360 - r / 1260)) / x;
}

// A Poisson deviate of mean mu >= 0: by inversion below 10, else by Hormann's transformed
// rejection (PTRS).
uint64_t poisson(double mu, EffectRng::Stream &g)
{
  if (mu < 10.0)
    return poisson_by_inversion(g.uniform(), mu, 200);
  const double smu = std::sqrt(mu), b = 0.931 + 2.53 * smu, a = -0.059 + 0.02483 * b;
  const double inv_alpha = 1.1239 + 1.1328 / (b - 3.4), vr = 0.9277 - 3.6224 / (b - 2.0), log_mu = std::log(mu);
  for (;;) {
    const double U = g.uniform() - 0.5, V = g.uniform(), us = 0.5 - std::fabs(U);
    if (!(us > 0.0))
      continue;
    const double k = std::floor((2.0 * a / us + b) * U + mu + 0.43);
    if (us >= 0.07 && V <= vr)
      return uint64_t(k);
    if (k < 0.0 || (us < 0.013 && V > us))
      continue;
    if (std::log(V * inv_alpha / (a / (us * us) + b)) <= -mu + k * log_mu - log_factorial(k))
      return uint64_t(k);
  }
}

// Langevin's function coth A - 1/A and its derivative (series near 0, where they cancel).
double langevin(double A)
{
  const double A2 = A * A;
  return A < 1e-2 ? A * (1.0 / 3 - A2 / 45 + 2 * A2 * A2 / 945) : 1.0 / std::tanh(A) - 1.0 / A;
}
double langevin_slope(double A)
{
  const double A2 = A * A;
  if (A < 1e-2)
    return 1.0 / 3 - A2 / 15 + 2 * A2 * A2 / 189;
  const double s = std::sinh(A);
  return 1.0 / A2 - 1.0 / (s * s);
}

// The 1 - cos chi of one deflection that stands for many small ones whose 1 - cos theta add
// up to s: chi drawn from exp(A cos chi), with coth A - 1/A = <cos chi> = exp(-s) (Nanbu).
double lumped_deflection(double s, double u)
{
  const double spread = -std::expm1(-s);   // 1 - <cos chi>
  if (spread < 0.05) {
    // A = 1/spread: coth A is 1 to double precision above A = 20, and so is 1 - exp(-2A).
    return std::min(-std::log(u) * spread, 2.0);
  }
  const double x = std::exp(-s);
  double A = x * (3.0 - x * x) / (1.0 - x * x);   // within some percent; Newton from there
  for (int k = 0; k < 8 && A > 0.0; ++k)
    A -= (langevin(A) - x) / langevin_slope(A);
  if (!(A > 1e-300))
    return 2.0 * (1.0 - u);   // isotropic
  // 1 - cos chi = -ln(u + (1 - u) exp(-2A)) / A
  return std::min(-std::log1p((1.0 - u) * std::expm1(-2.0 * A)) / A, 2.0);
}

} // namespace

IntraBeamScattering::IntraBeamScattering(size_t Nx_, size_t Ny_, size_t Nz_, int K)
  : Nx(Nx_), Ny(Ny_), Nz(Nz_), collisions_per_step(K)
{
  if (Nx < 2 || Ny < 2 || Nz < 2)
    HLV::fail_construction("IntraBeamScattering: the grid needs at least 2 nodes along each axis (" +
                           std::to_string(Nx) + " x " + std::to_string(Ny) + " x " + std::to_string(Nz) + " given)");
  if (K < -1)
    HLV::fail_construction("IntraBeamScattering: collisions_per_step must be -1 (no limit), 0 (off) or positive (" +
                           std::to_string(K) + " given)");
}

std::shared_ptr<CollectiveEffect> IntraBeamScattering::clone() const
{
  auto copy = std::make_shared<IntraBeamScattering>(Nx, Ny, Nz, collisions_per_step);
  copy->element = element;
  return copy;
}

Bunch6d IntraBeamScattering::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double dS_mm,
                                           const ParticleSelector &selector)
{
  return compute_force_(F, bunch, dS_mm, selector);
}

Bunch6dT IntraBeamScattering::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                                            const ParticleSelector &selector)
{
  return compute_force_(F, bunch, dt_mm, selector);
}

StaticVector<3> IntraBeamScattering::collision(const StaticVector<3> &v, double theta, double phi)
{
  const double ct = std::cos(theta), st = std::sin(theta), cp = std::cos(phi), sp = std::sin(phi);
  const double length = norm(v);
  if (length == 0.0)
    return StaticVector<3>(0.0, 0.0, 0.0);
  const StaticVector<3> d = v / length;
  const StaticVector<3> w(ct, st * cp, st * sp);
  if (d[0] == -1.0)   // the half turn about (0, 1, -1)/sqrt 2
    return length * StaticVector<3>(-w[0], -w[2], -w[1]);
  // Rodrigues with the unnormalised axis k = x x d, |k|^2 = (1 - c)(1 + c), c = d_x.
  const StaticVector<3> k(0.0, -d[2], d[1]);
  const double c = d[0];
  return length * (w * c + cross(k, w) + k * (dot(k, w) / (1.0 + c)));
}

double IntraBeamScattering::resolved_limit() const
{
  return collisions_per_step < 0 ? most_resolved : std::min<double>(collisions_per_step, most_resolved);
}

// c dt [mm] of the step for something moving with velocity beta [c]: dS_mm / beta_z along
// S, dt_mm in time.
double IntraBeamScattering::flight_time(double step_mm, const StaticVector<3> &beta) const
{
  return along_S ? step_mm / beta[2] : step_mm;
}

// The particles that collide, at the common time: selected, charged, of positive weight,
// with finite coordinates and a finite, non-zero flight time over the step.  Returns their
// number.
template <class Bunch>
size_t IntraBeamScattering::take_at_common_time(const Bunch &bunch, const ParticleSelector &selector, double step_mm)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  positions.resize(N);
  flight.assign(N, 0.0);
  const double t_ref = common_time(bunch), L = bunch.coasting();
  coasting = L;
  const SelectorCall chosen(selector);
  parallel_for(HLV::number_of_threads, size_t(0), N, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const auto &p = particles[i];
      if (!chosen(p) || p.Q == 0.0 || !(p.N > 0.0 && std::isfinite(p.N)))
        continue;
      StaticVector<3> &r = positions[i];
      r = lab_position(p, t_ref);
      if (L != 0.0) {   // a coasting beam: z wrapped into [-L/2, L/2)
        const double z = std::fmod(r[2] + L / 2, L);
        r[2] = (z < 0.0 ? z + L : z) - L / 2;
      }
      const StaticVector<3> P = p.get_Px_Py_Pz();
      const double cdt = flight_time(step_mm, p.get_Vx_Vy_Vz());
      if (std::isfinite(cdt) && cdt != 0.0 && std::isfinite(r[0] + r[1] + r[2]) && std::isfinite(P[0] + P[1] + P[2]))
        flight[i] = cdt;
    }
  });
  return size_t(std::count_if(flight.begin(), flight.end(), [](double f) { return f != 0.0; }));
}

// The box of the colliding particles, its spacing, and the particles sorted by cell; false
// when there is no pair to make.
template <class Bunch>
bool IntraBeamScattering::create_cells(const Bunch &bunch, size_t colliding)
{
  const size_t N = flight.size();
  if (colliding < 2)
    return false;
  StaticVector<3> lo, hi;
  for (int a = 0; a < 3; ++a)
    lo[a] = std::numeric_limits<double>::infinity(), hi[a] = -lo[a];
  for (size_t i = 0; i < N; ++i)
    if (flight[i] != 0.0)
      for (int a = 0; a < 3; ++a)
        lo[a] = std::min(lo[a], positions[i][a]), hi[a] = std::max(hi[a], positions[i][a]);
  const size_t nodes[3] = {Nx, Ny, Nz};
  double spacing_sum = 0.0;
  int spread = 0;
  for (int a = 0; a < 3; ++a) {
    origin[a] = lo[a];
    size[a] = hi[a] - lo[a];
    step[a] = size[a] > 0.0 ? size[a] / double(nodes[a] - 1) : 0.0;
    if (a == 2 && coasting != 0.0) {   // the ring's whole length, its ends joined
      origin[a] = -coasting / 2;
      size[a] = coasting;
      step[a] = coasting / double(nodes[a]);
    }
    if (step[a] > 0.0)
      spacing_sum += step[a], ++spread;
  }
  if (spread == 0)
    return false;
  // A flat axis is one layer of the thickness of the other axes' mean spacing.
  StaticVector<3> thickness = step;
  for (int a = 0; a < 3; ++a)
    if (!(thickness[a] > 0.0))
      thickness[a] = spacing_sum / spread;
  cell_volume = thickness[0] * thickness[1] * thickness[2];
  b_max = std::sqrt(thickness[0] * thickness[1] / pi) / 1000.0;

  entries.clear();
  entries.reserve(colliding);
  for (size_t i = 0; i < N; ++i)
    if (flight[i] != 0.0) {
      entries.push_back(Entry{{}, i});
      cell_of(positions[i], entries.back().cell);
    }
  std::sort(entries.begin(), entries.end(),
            [](const Entry &a, const Entry &b) { return std::tie(a.cell, a.index) < std::tie(b.cell, b.index); });
  const auto &particles = bunch.get_particles();
  colliders.resize(entries.size());
  cell_begin.clear();
  first_job.clear();
  size_t pairs = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const auto &p = particles[entries[k].index];
    colliders[k] = Collider{p.get_Px_Py_Pz(), StaticVector<3>(0.0, 0.0, 0.0), p.mass, p.Q, p.N, entries[k].index};
    if (k == 0 || entries[k].cell != entries[k - 1].cell) {
      if (!cell_begin.empty())
        pairs += (k - cell_begin.back()) / 2;
      cell_begin.push_back(k);
      first_job.push_back(pairs);
    }
  }
  pairs += (entries.size() - cell_begin.back()) / 2;
  cell_begin.push_back(entries.size());
  jobs.resize(pairs);
  return pairs > 0;
}

void IntraBeamScattering::cell_of(const StaticVector<3> &r, std::array<uint64_t, 3> &cell) const
{
  const size_t nodes[3] = {Nx, Ny, Nz};
  for (int a = 0; a < 3; ++a) {
    double k = 0.0;
    if (a == 2 && coasting != 0.0)   // around the ring: the far end is the first layer again
      k = std::fmod(std::floor((r[a] - origin[a]) / step[a]), double(Nz));
    else if (step[a] > 0.0)
      k = std::min(std::floor((r[a] - origin[a]) / step[a]), double(nodes[a] - 2));
    cell[2 - a] = static_cast<uint64_t>(std::max(k, 0.0));
  }
}

// The density of a cell's other particles and the step's length, in the rest frame of the
// cell's mean flow.
IntraBeamScattering::CellRate IntraBeamScattering::cell_rate(size_t cell, double step_mm) const
{
  const size_t b0 = cell_begin[cell], M = cell_begin[cell + 1] - b0;
  StaticVector<3> flow(0.0, 0.0, 0.0);
  double weight = 0.0;
  for (size_t k = b0; k < b0 + M; ++k) {
    const Collider &c = colliders[k];
    flow += c.P * (c.N / hypot2(c.mass, norm(c.P)));
    weight += c.N;
  }
  flow /= weight;
  const double g_local = std::sqrt(1.0 - dot(flow, flow));   // 1 / the local gamma
  CellRate r{};
  r.density = double(M - 1) / (cell_volume * 1e-9) * g_local;
  r.path = std::fabs(flight_time(step_mm, flow)) * g_local / 1000.0;
  if (!(r.path < std::numeric_limits<double>::infinity()))
    r.path = 0.0;   // no step to take (NaN, or an infinite one)
  return r;
}

// New pairs for the particles of one cell, drawn at random.  When asked to `survey` (the
// first pairing of a kick), it also sets the cell's mean expected collisions per pair and
// its typical turn: the geometric mean over the pairs of the sum of 1 - cos theta each
// would collect over the whole step.
void IntraBeamScattering::pair_cell(size_t cell, bool survey, EffectRng::Stream &g)
{
  const size_t b0 = cell_begin[cell], M = cell_begin[cell + 1] - b0;
  CellRate &rate = cell_rates[cell];
  for (size_t k = M - 1; k > 0; --k)   // Fisher-Yates
    std::swap(colliders[b0 + k], colliders[b0 + std::min(k, size_t(g.uniform() * double(k + 1)))]);
  double expected = 0.0, log_turn = 0.0;
  size_t turning = 0;
  const size_t first = first_job[cell];
  size_t k = b0, job = first;
  for (size_t left = M; left > 1;) {
    // Three partners (of an odd count), each pair at half the density, else two.
    const bool three = left % 2 == 1;
    Job &j = jobs[job++];
    j = Job{k, k + 1, three ? k + 2 : none, three ? rate.density / 2 : rate.density, rate.path};
    if (survey) {
      const Encounter e = encounter(colliders[j.a], colliders[j.b], j.density, j.path);
      const double turn = turn_between(e.crossed, 0.0, b_max * b_max, e.b90 * e.b90);
      if (turn > 0.0)   // not NaN
        expected += e.expected, log_turn += std::log(std::min(turn, 1e300)), ++turning;
    }
    k += three ? 3 : 2;
    left -= three ? 3 : 2;
  }
  if (survey) {
    rate.expected = turning > 0 ? expected / double(job - first) : 0.0;
    cell_turns[cell] = turning > 0 ? std::exp(log_turn / double(turning)) : 0.0;
  }
}

// New pairs in every cell, by cells in parallel (chunk k drawing from generator k).
void IntraBeamScattering::pair_all(size_t nthreads, bool survey)
{
  const size_t cells = cell_begin.size() - 1;
  if (survey)
    cell_turns.assign(cells, 0.0);
  parallel_for(nthreads, size_t(0), cells, [&](size_t chunk, size_t c0, size_t c1) {
    for (size_t c = c0; c < c1; ++c)
      if (cell_begin[c + 1] - cell_begin[c] > 1)
        pair_cell(c, survey, rng[chunk]);
  });
}

// Batches of consecutive jobs of about `batch_work` expected collisions each.
void IntraBeamScattering::make_batches()
{
  batch_begin.assign(1, 0);
  const double limit = resolved_limit() / double(substeps);
  double work = 0.0;
  for (size_t c = 0; c + 1 < cell_begin.size(); ++c) {
    const double expected = cell_rates[c].expected / double(substeps);
    const double pair_work = 1.0 + (expected < limit ? expected : limit);
    const size_t end = c + 2 < cell_begin.size() ? first_job[c + 1] : jobs.size();
    for (size_t j = first_job[c]; j < end; ++j) {
      work += (jobs[j].c == none ? 1.0 : 3.0) * pair_work;
      if (work >= batch_work) {
        batch_begin.push_back(j + 1);
        work = 0.0;
      }
    }
  }
  if (batch_begin.back() != jobs.size())
    batch_begin.push_back(jobs.size());
}

// Two particles as they meet: their centre-of-momentum frame, the partners per unit area
// either sweeps over `path` [m] at `density` [1/m^3 per unit weight], and the collisions
// expected there up to b_max.
IntraBeamScattering::Encounter IntraBeamScattering::encounter(const Collider &one, const Collider &two, double density,
                                                              double path) const
{
  const StaticVector<3> P1 = one.P + one.dP, P2 = two.P + two.dP;
  const double E1 = std::sqrt(one.mass * one.mass + dot(P1, P1)), E2 = std::sqrt(two.mass * two.mass + dot(P2, P2));
  Encounter e;
  e.beta = (P1 + P2) / (E1 + E2);
  e.q = space(HLV::lorentz_boost(e.beta, four(E1, P1)));
  e.q_norm = std::sqrt(dot(e.q, e.q));
  const double q2 = e.q_norm * e.q_norm;
  e.speed = e.q_norm / std::sqrt(one.mass * one.mass + q2) + e.q_norm / std::sqrt(two.mass * two.mass + q2);
  e.b90 = std::fabs(one.Q * two.Q) * E2_M / (e.q_norm * e.speed);
  e.heavier = std::max(one.N, two.N);
  e.crossed = density * e.heavier * e.speed * path;
  e.expected = e.crossed * pi * b_max * b_max;
  return e;
}

// One sub-step of the collisions of two particles, which take their momentum changes.
void IntraBeamScattering::collide(Collider &one, Collider &two, double density, double path,
                                  EffectRng::Stream &g) const
{
  const Encounter e = encounter(one, two, density, path / double(substeps));
  if (!(e.q_norm > 0.0 && e.expected > 0.0))
    return;
  // The largest angles one by one (b^2 uniform below br2), the smallest lumped.
  const double b90_2 = e.b90 * e.b90;
  const double resolved = std::min(e.expected, resolved_limit() / double(substeps));
  const double br2 = b_max * b_max * (resolved / e.expected);
  StaticVector<3> d = e.q / e.q_norm;
  bool turned = false;
  if (e.expected > resolved) {
    d = deflect(d, lumped_deflection(turn_between(e.crossed, br2, b_max * b_max, b90_2), g.uniform()), g);
    turned = true;
  }
  for (uint64_t n = poisson(resolved, g); n > 0; --n) {
    d = deflect(d, 2.0 / (1.0 + br2 * g.uniform() / b90_2), g);   // 1 - cos theta at b^2 = br2 u
    turned = true;
  }
  if (!turned)
    return;
  const StaticVector<3> q = d * (e.q_norm / std::sqrt(dot(d, d)));
  // The change seen from the lab; the partner's is its opposite.
  const StaticVector<3> dP = space(HLV::lorentz_boost(-e.beta, four(0.0, q - e.q)));
  if (one.N == two.N || g.uniform() * e.heavier < two.N)
    one.dP += dP;
  if (one.N == two.N || g.uniform() * e.heavier < one.N)
    two.dP -= dP;
}

// One sub-step of every pair, in batches between which an interruption is asked for.
void IntraBeamScattering::collide_all(size_t nthreads)
{
  for (size_t b = 0; b + 1 < batch_begin.size(); ++b) {
    parallel_for(nthreads, batch_begin[b], batch_begin[b + 1], [&](size_t chunk, size_t j0, size_t j1) {
      EffectRng::Stream &g = rng[chunk];
      for (size_t j = j0; j < j1; ++j) {
        const Job &job = jobs[j];
        collide(colliders[job.a], colliders[job.b], job.density, job.path, g);
        if (job.c != none) {
          collide(colliders[job.b], colliders[job.c], job.density, job.path, g);
          collide(colliders[job.c], colliders[job.a], job.density, job.path, g);
        }
      }
    });
    HLV::check_for_interruption();
  }
}

template <class Bunch>
Bunch IntraBeamScattering::compute_force_(MatrixNd &F, const Bunch &bunch, double step_mm,
                                          const ParticleSelector &selector)
{
  const size_t N = bunch.get_particles().size();
  F = MatrixNd::Zero(Eigen::Index(N), 3);
  timings = Timings();
  if (N < 2 || step_mm == 0.0 || collisions_per_step == 0)
    return Bunch(0);
  const auto started = std::chrono::steady_clock::now();
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1);
  along_S = std::is_same_v<Bunch, Bunch6d>;
  const size_t colliding = take_at_common_time(bunch, selector, step_mm);
  rng.reseed(nthreads);
  if (!create_cells(bunch, colliding)) {
    timings.binning = seconds_since(started);
    return Bunch(0);
  }
  const size_t cells = cell_begin.size() - 1;
  cell_rates.resize(cells);
  parallel_for(nthreads, size_t(0), cells, [&](size_t, size_t c0, size_t c1) {
    for (size_t c = c0; c < c1; ++c)
      cell_rates[c] = cell_rate(c, step_mm);
  });
  // Sub-steps short enough that a typical pair turns little in each: the collisions of a
  // pair stand for those of either partner with many others only while they do not turn
  // its relative momentum far.
  pair_all(nthreads, true);
  const double turn = *std::max_element(cell_turns.begin(), cell_turns.end());
  substeps = std::clamp<size_t>(size_t(std::ceil(std::min(turn / substep_turn, 1e9))), 1, most_substeps);
  // The batches hold for every sub-step: a re-pairing keeps each cell's jobs and their kinds.
  make_batches();
  timings.binning = seconds_since(started);

  const auto colliding_since = std::chrono::steady_clock::now();
  for (size_t k = 0; k < substeps; ++k) {
    if (k > 0)
      pair_all(nthreads, false);
    collide_all(nthreads);
  }
  // Momentum changes to the forces the kick applies as them.
  const auto &particles = bunch.get_particles();
  parallel_for(nthreads, size_t(0), colliders.size(), [&](size_t, size_t k0, size_t k1) {
    for (size_t k = k0; k < k1; ++k) {
      const Collider &c = colliders[k];
      const StaticVector<3> f = force_for(particles[c.index], c.dP, step_mm);
      for (int a = 0; a < 3; ++a)
        F(Eigen::Index(c.index), a) = f[a];
    }
  });
  timings.collisions = seconds_since(colliding_since);
  return Bunch(0);
}
