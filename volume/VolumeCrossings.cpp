#include "volume/VolumeCrossings.hh"

#include "element/Parallel_ODE_Solver.hh"
#include "volume/BoundedIntegration.hh"

#include <gsl/gsl_errno.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// The record of the state y at time tau, in the plane's coordinates.
Particle on_plane(const ParticleT &p, const double y[MOTION_STATE_SIZE], double tau, const Frame &plane)
{
  const StaticVector<3> X = StaticVector<3>(y[0], y[1], y[2]) / plane;
  const StaticVector<3> P = StaticVector<3>(y[3], y[4], y[5]) / plane.rotation;
  Particle r;
  r.mass = p.mass;
  r.Q = p.Q;
  r.N = p.N;
  r.x = X[0];
  r.y = X[1];
  r.xp = 1000.0 * P[0] / P[2];
  r.yp = 1000.0 * P[1] / P[2];
  r.t = tau;
  r.Pc = norm(P);
  r.lifetime = std::isfinite(p.lifetime) ? y[6] : p.lifetime;
  r.set_id(p.get_id());
  r.set_pdg_id(p.get_pdg_id());
  r.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const StaticVector<3> S = StaticVector<3>(y[7], y[8], y[9]) / plane.rotation;
    r.Sx = S[0];
    r.Sy = S[1];
    r.Sz = S[2];
  }
  return r;
}

// A state of the particle's copy, at time tau, at the distance z from the plane.
struct Probe {
  double tau;
  double y[MOTION_STATE_SIZE];
  double z;
};

inline bool same_side(const Probe &a, const Probe &b) { return (a.z < 0.0) == (b.z < 0.0) && b.z != 0.0; }

// A Newton's step that brings the copy no nearer the plane ends the search there when it
// is at most this long (in steps of the run): no nearer place can be told apart, and at a
// late time so short a step may not even change the time.  A longer one that fails so (a
// path that curves away) gives way to whole steps.
constexpr double NEWTON_FLOOR = 0x1p-20;
// Newton's steps of one march, beyond which it takes whole steps.
constexpr int NEWTON_STEPS = 64;
// Steps that narrow a bracket, each by at least one representable time.
constexpr int NARROWING_STEPS = 200;

class PlaneSearch {
public:
  PlaneSearch(const Frame &plane, double h, int algorithm, gsl_odeiv2_driver *driver, MotionParams &par)
    : plane(plane), normal(plane_normal(plane)), step(std::fabs(h)), algorithm(algorithm), driver(driver), par(par)
  {
    par.prepare();
  }

  // CROSSED: a and b enclose the crossing.  ON_PLANE: a is on it.  FAILED: a driver
  // failed, a holds the state it reached.  NOT_FOUND: no crossing on the way.  STUCK: a
  // step of the run no longer changes the time at a (the run's time has grown some 2^52
  // steps beyond its step): the way cannot be followed.
  enum class Outcome { CROSSED, ON_PLANE, FAILED, NOT_FOUND, STUCK };

  void locate(Probe &q) const { q.z = local_z(plane, q.y[0], q.y[1], q.y[2]); }
  // The speed along the plane's normal.
  double speed(const Probe &q) const
  {
    const double E = hypot4(par.mass, q.y[3], q.y[4], q.y[5]);
    return (normal[0] * q.y[3] + normal[1] * q.y[4] + normal[2] * q.y[5]) / E;
  }

  // Steps from a towards the time `limit`, at most max_steps of them, none longer than a
  // step of the run: Newton's where they point that way and fall short of a whole step
  // (at most NEWTON_STEPS of them), else whole steps, or, with `onwards_only`, none (the
  // copy moves away from the plane).  Each step makes progress: a whole step that cannot
  // change the time, or a Newton's step that brings the copy no nearer, ends the march.
  // Whole steps number at most |limit - a.tau| / |h| and a bit.
  Outcome march(Probe &a, Probe &b, double limit, uint64_t max_steps, bool onwards_only)
  {
    int newton = 0;
    for (uint64_t j = 0; j < max_steps && a.tau != limit; ++j) {
      look_at_step(j, par.interrupted);
      const double left = limit - a.tau, delta = -a.z / speed(a);
      const bool towards = delta * left > 0.0;   // NaN: no
      if (!towards && onwards_only)
        return Outcome::NOT_FOUND;
      if (towards && std::fabs(delta) <= SEARCH_TOLERANCE * step)
        return Outcome::ON_PLANE;
      const bool newton_step = towards && newton < NEWTON_STEPS && std::fabs(delta) < std::min(step, std::fabs(left));
      const double target = newton_step ? a.tau + delta
                                        : std::fabs(left) <= step ? limit : a.tau + std::copysign(step, left);
      if (!moved(a, target, b)) {
        a = b;
        return Outcome::FAILED;
      }
      if (!same_side(a, b))
        return Outcome::CROSSED;
      if (newton_step) {
        ++newton;
        if (!(std::fabs(b.z) < std::fabs(a.z))) {
          if (std::fabs(delta) <= NEWTON_FLOOR * step)
            return Outcome::ON_PLANE;
          newton = NEWTON_STEPS;
        }
      } else if (b.tau == a.tau) {
        return Outcome::STUCK;
      }
      a = b;
    }
    return Outcome::NOT_FOUND;
  }

  // Narrows the bracket [a, b] by Newton's steps from the end nearer the plane, the secant
  // or the middle where they would leave it, until it or the last step is below
  // SEARCH_TOLERANCE |h|, or no time lies between its ends: the end nearest the plane (the
  // state reached, when a driver fails).
  Probe narrow(Probe a, Probe b)
  {
    for (int i = 0; i < NARROWING_STEPS; ++i) {
      const Probe &near = std::fabs(a.z) <= std::fabs(b.z) ? a : b;
      const double lo = std::min(a.tau, b.tau), hi = std::max(a.tau, b.tau);
      if (near.z == 0.0 || hi - lo <= SEARCH_TOLERANCE * step)
        break;
      double target = near.tau - near.z / speed(near);
      if (!(target > lo && target < hi))
        target = a.tau - a.z * (b.tau - a.tau) / (b.z - a.z);
      if (!(target > lo && target < hi))
        target = lo + 0.5 * (hi - lo);
      if (!(target > lo && target < hi))
        break;
      const double sigma = target - near.tau;
      Probe c;
      if (!moved(near, target, c))
        return c;
      (same_side(a, c) ? a : b) = c;
      if (std::fabs(sigma) <= SEARCH_TOLERANCE * step)
        break;
    }
    return std::fabs(a.z) <= std::fabs(b.z) ? a : b;
  }

private:
  const Frame &plane;
  const StaticVector<3> normal;
  const double step;
  const int algorithm;
  gsl_odeiv2_driver *const driver;
  MotionParams &par;

  // r = q integrated to the time `target`; false when the driver failed (r then holds the
  // state it reached).
  bool moved(const Probe &q, double target, Probe &r)
  {
    r = q;
    const int status = Parallel_ODE_Solver::integrate(algorithm, driver, &r.tau, target, target - q.tau, r.y);
    if (par.failure)
      std::rethrow_exception(std::exchange(par.failure, nullptr));
    locate(r);
    if (status == GSL_SUCCESS)
      return true;
    gsl_odeiv2_driver_reset(driver);
    return false;
  }
};

} // namespace

Crossing refine_onto_plane(const ParticleT &p, const MotionCycle &cycle, const Frame &plane, int algorithm,
                           gsl_odeiv2_driver *driver, MotionParams &par, Particle &record)
{
  // Where the cycle left p (`now`), how far back it existed in the cycle (`before`) and how
  // far on it goes in the run (`ahead`); a lost particle goes on no further.
  const bool backward = cycle.backward;
  const double t = cycle.end();
  double now, before, ahead;
  if (!backward) {
    now = p.is_valid() ? std::min(t, p.t1) : p.t_lost;
    before = std::max(cycle.t, p.t0);
    ahead = p.is_valid() ? std::min(p.t1, cycle.t_max_mm) : now;
  } else {
    now = p.is_valid() ? std::max(t, p.t0) : p.t_lost;
    before = std::min(cycle.t, p.t1);
    ahead = p.is_valid() ? std::max(p.t0, cycle.t_min_mm) : now;
  }
  // Not in the cycle at all: it ceased before it (or is lost outside it).
  if (!(backward ? now <= before : now >= before))
    return Crossing::NONE;
  par.take(p);
  PlaneSearch search(plane, cycle.h, algorithm, driver, par);
  Probe start;
  particle_to_state(p, start.y);
  start.tau = now;
  search.locate(start);
  if (!(search.speed(start) != 0.0) || !std::isfinite(start.z))
    return Crossing::NONE;
  using Outcome = PlaneSearch::Outcome;
  Probe a = start, b = start;
  Outcome found = start.z == 0.0 ? Outcome::ON_PLANE
                                 : search.march(a, b, before, std::numeric_limits<uint64_t>::max(), false);
  if (found == Outcome::STUCK) {
    ++par.unresolved_crossings;
    return Crossing::UNRESOLVED;
  }
  if (found == Outcome::NOT_FOUND && a.tau == before) {
    a = start;
    found = search.march(a, b, ahead, EXTRAPOLATION_STEPS, true);
  }
  if (found == Outcome::NOT_FOUND || found == Outcome::STUCK)
    return Crossing::NONE;
  const Probe on_plane_state = found == Outcome::CROSSED ? search.narrow(a, b) : a;
  record = on_plane(p, on_plane_state.y, on_plane_state.tau, plane);
  return Crossing::RECORDED;
}

void set_side_marks(const ParticleT *p, size_t i0, size_t i1, const Frame &plane, int8_t *marks)
{
  for (size_t i = i0; i < i1; ++i)
    marks[i] = !p[i].is_valid() ? 0 : local_z(plane, p[i].X, p[i].Y, p[i].Z) >= 0.0 ? 1 : -1;
}

CrossingKind::CrossingKind(const ParticleT &p)
  : mass(p.mass), Q(p.Q), anomalous_magnetic_moment(p.anomalous_magnetic_moment), pdg_id(p.get_pdg_id())
{
}

bool CrossingKind::has_spin() const { return !std::isnan(anomalous_magnetic_moment); }

namespace {

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

} // namespace

bool CrossingKind::operator==(const CrossingKind &o) const
{
  return bits(mass) == bits(o.mass) && bits(Q) == bits(o.Q) &&
         bits(anomalous_magnetic_moment) == bits(o.anomalous_magnetic_moment) && pdg_id == o.pdg_id;
}

size_t CrossingKind::Hash::operator()(const CrossingKind &k) const
{
  uint64_t h = uint64_t(uint32_t(k.pdg_id));
  for (const double v : {k.mass, k.Q, k.anomalous_magnetic_moment})
    h = (h ^ bits(v)) * 0x9E3779B97F4A7C15ull;
  return size_t(h ^ (h >> 29));
}

uint32_t CrossingList::kind_of(const ParticleT &p)
{
  const CrossingKind kind(p);
  // Most lists hold one kind, or a few in runs: the last one added is looked at first.
  if (!kinds.empty() && kinds.back() == kind)
    return uint32_t(kinds.size() - 1);
  if (const auto known = kind_index.find(kind); known != kind_index.end())
    return known->second;
  if (kind.has_spin() && !with_spin) {
    with_spin = true;
    spins.clear();
    for (size_t b = 0; b < blocks.size(); ++b)
      spins.push_back(std::make_unique_for_overwrite<StaticVector<3>[]>(BLOCK));
  }
  kinds.push_back(kind);
  kind_index.emplace(kind, uint32_t(kinds.size() - 1));
  return uint32_t(kinds.size() - 1);
}

void CrossingList::grow(size_t n)
{
  count += n;
  while (blocks.size() * BLOCK < count) {
    blocks.push_back(std::make_unique_for_overwrite<Record[]>(BLOCK));
    if (with_spin)
      spins.push_back(std::make_unique_for_overwrite<StaticVector<3>[]>(BLOCK));
  }
}

void CrossingList::truncate(size_t n)
{
  count = std::min(n, count);
  blocks.resize((count + BLOCK - 1) / BLOCK);
  if (with_spin)
    spins.resize(blocks.size());
}

// The fields refine_onto_plane's record takes from the motion; the others are the kind's
// (or a new Particle's, as in that record).
void CrossingList::put(size_t k, size_t index, const Particle &r, uint32_t kind)
{
  record(k) = Record{index, r.x, r.xp, r.y, r.yp, r.t, r.Pc, r.lifetime, r.N, r.get_id(), kind};
  if (kinds[kind].has_spin())
    spins[k / BLOCK][k % BLOCK] = StaticVector<3>(r.Sx, r.Sy, r.Sz);
}

void CrossingList::keep(size_t first, const std::vector<uint8_t> &kept)
{
  size_t to = first;
  for (size_t k = 0; k < kept.size() && first + k < count; ++k) {
    if (!kept[k])
      continue;
    const size_t from = first + k;
    if (to != from) {
      record(to) = record(from);
      if (with_spin)
        spins[to / BLOCK][to % BLOCK] = spins[from / BLOCK][from % BLOCK];
    }
    ++to;
  }
  truncate(to);
}

Particle CrossingList::particle(size_t k) const
{
  const Record &c = record(k);
  const CrossingKind &kind = kinds[c.kind];
  Particle r;
  r.mass = kind.mass;
  r.Q = kind.Q;
  r.N = c.N;
  r.x = c.x;
  r.xp = c.xp;
  r.y = c.y;
  r.yp = c.yp;
  r.t = c.t;
  r.Pc = c.Pc;
  r.lifetime = c.lifetime;
  r.set_id(c.id);
  r.set_pdg_id(kind.pdg_id);
  r.anomalous_magnetic_moment = kind.anomalous_magnetic_moment;
  if (kind.has_spin()) {
    const StaticVector<3> &S = spins[k / BLOCK][k % BLOCK];
    r.Sx = S[0];
    r.Sy = S[1];
    r.Sz = S[2];
  }
  return r;
}

Bunch6d bunch_from_crossing_records(CrossingList &records, double S)
{
  std::vector<size_t> order(records.size());
  for (size_t k = 0; k < order.size(); ++k)
    order[k] = k;
  // The same comparisons as of whole records: the positions undergo the same moves.
  std::sort(order.begin(), order.end(), [&records](size_t a, size_t b) { return records.index(a) < records.index(b); });
  Bunch6d bunch;
  bunch.get_particles().resize_with(order.size(), [&](size_t i) { return records.particle(order[i]); });
  records.clear();
  bunch.S = S;
  return bunch;
}
