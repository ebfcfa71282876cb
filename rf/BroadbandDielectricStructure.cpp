/*
 * Stores the snapshots of a time-domain field and interpolates them at a particle's position and
 * time. resize sets the number of snapshots and their times, set_field_n then fills them one by
 * one, and set_length reads the first one to limit the window. get_field turns the position into
 * fractional mesh indices, finds the two snapshots around t, blends them and applies the amplitude
 * that the power setters keep current.
 */
#include "rf/BroadbandDielectricStructure.hh"

#include "core/Messages.hh"
#include "core/Storage.hh"
#include "element/TimeDependent_Field.hh"
#include "rf/RF_Power.hh"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// The window's length [m]: a negative or non-finite one would give a beam line of that
// length.
double window_length(double L)
{
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  if (!(L >= 0.0 && L < std::numeric_limits<double>::infinity()))
    throw std::invalid_argument("BroadbandDielectricStructure: the length must be finite and not negative, not " +
                                std::to_string(L) + " m");
  return L;
}

} // namespace

BroadbandDielectricStructure::BroadbandDielectricStructure(double x0_, double y0_, double hx_, double hy_,
                                                           double hz_, double length, double t0_, double t1_,
                                                           size_t N, double P_map_, double P_actual_)
  : x0(1000.0 * x0_), y0(1000.0 * y0_), hx(1000.0 * hx_), hy(1000.0 * hy_), hz(1000.0 * hz_),
    z1(1000.0 * window_length(length)), t0(t0_), t1(t1_), P_map(P_map_), P_actual(P_actual_),
    amplitude(rf_power_scale(P_map_, P_actual_))
{
  rf_require_powers("BroadbandDielectricStructure", P_map, P_actual, 0.0);
  resize(N);
}

void BroadbandDielectricStructure::resize(size_t N)
{
  // A new snapshot holds six default meshes, and a time beside it in the old and the new
  // list: a count that no memory could hold is refused before the first of them is made.
  const TMesh3d_LINT<double> mesh;
  const size_t mesh_bytes = mesh.size1() * mesh.size2() * mesh.size3() * sizeof(double);
  HLV::require_storage(N, sizeof(FIELD_SLICE) + 6 * mesh_bytes + 2 * sizeof(double));
  // The new times are built aside and moved in after slices has grown, so a failed allocation
  // leaves the old times in place.
  std::vector<double> new_times(N);
  slices.resize(N);
  // N snapshots span N - 1 intervals: t0 = 0, t1 = 10 and N = 5 give a step of 2.5 and the times
  // 0, 2.5, 5, 7.5, 10.
  const double step = (t1 - t0) / (static_cast<double>(N) - 1.0);
  for (size_t n = 0; n < N; ++n) new_times[n] = static_cast<double>(n) * step + t0;
  times = std::move(new_times);
  set_nsteps(N > 1 ? static_cast<int>(std::min<size_t>(N - 1, std::numeric_limits<int>::max())) : 1);
  dt = step;
}

void BroadbandDielectricStructure::set_field_n(size_t n, const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez,
                                               const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz)
{
  if (n >= slices.size()) {
    HLV::error() << "first you need to call the method 'resize(N)', where 'N' is the\n"
                    "       total number of time slices needed\n";
    return;
  }
  // get_field reads all six meshes at one set of indices but tests those indices against Ex alone.
  for (const Mesh3d *m : {&Ey, &Ez, &Bx, &By, &Bz})
    if (m->size1() != Ex.size1() || m->size2() != Ex.size2() || m->size3() != Ex.size3())
      throw std::invalid_argument("BroadbandDielectricStructure::set_field_n: the six meshes must have one shape");
  slices[n] = FIELD_SLICE{Ex, Ey, Ez, Bx, By, Bz};
}

void BroadbandDielectricStructure::set_length(double L)
{
  // The far end of the first snapshot's mesh: 11 planes 2 mm apart end at 20 mm, so with z0 = 0 a
  // length of 0.05 m gives z1 = 20, not 50.
  const double zmax = slices.empty() ? 0.0 : static_cast<double>(slices.front().Ex.size3()) * hz - hz;
  if (L < 0.0) {
    z0 = 0.0;
    // A mesh without planes would make zmax equal to -hz; the window gets zero length instead.
    z1 = slices.empty() || slices.front().Ex.size3() == 0 ? 0.0 : zmax;
  } else {
    z1 = std::min(zmax, z0 + 1000.0 * L);
  }
}

void BroadbandDielectricStructure::set_t0(double t)
{
  if (TimeDependent_Field::accepts_t0(t))
    t0 = t;
}

void BroadbandDielectricStructure::set_P_map(double P)
{
  if (!rf_accepts_P_map(P, P_actual, [this] { return largest_part(); }))
    return;
  P_map = P;
  // get_field reads only this cached factor, so a change of either power must renew it.
  amplitude = rf_power_scale(P_map, P_actual);
}

void BroadbandDielectricStructure::set_P_actual(double P)
{
  if (!rf_accepts_P_actual(P_map, P, [this] { return largest_part(); }))
    return;
  P_actual = P;
  amplitude = rf_power_scale(P_map, P_actual);
}

double BroadbandDielectricStructure::largest_part() const
{
  double part = 0.0;
  for (const FIELD_SLICE &s : slices)
    for (const TMesh3d_LINT<double> *m : {&s.Ex, &s.Ey, &s.Ez, &s.Bx, &s.By, &s.Bz})
      part = std::max(part, rf_largest_part(m->data(), m->size1() * m->size2() * m->size3()));
  return part;
}

Element::Field BroadbandDielectricStructure::slice_field(const FIELD_SLICE &s, double X, double Y, double Z)
{
  return {StaticVector<3>(s.Ex(X, Y, Z), s.Ey(X, Y, Z), s.Ez(X, Y, Z)),
          StaticVector<3>(s.Bx(X, Y, Z), s.By(X, Y, Z), s.Bz(X, Y, Z))};
}

Element::Field BroadbandDielectricStructure::get_field(double x, double y, double z, double t) const
{
  const size_t N = slices.size();
  if (N == 0)
    return {static_Efield, static_Bfield};
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const Field lost{StaticVector<3>(nan, nan, nan), StaticVector<3>(nan, nan, nan)};
  // Mesh positions in units of the spacing: x0 = -10, hx = 2 and x = -5 give X = 2.5, midway
  // between nodes 2 and 3. z counts from the window's start, hence the added z0.
  const double X = (x - x0) / hx, Y = (y - y0) / hy, Z = (z0 + z) / hz;
  const FIELD_SLICE &first = slices.front();
  // A NaN coordinate fails these tests as well, so the branch below has to tell a lost particle
  // from one that is merely outside.
  const bool inside = z >= 0.0 && z <= z1 - z0 && z0 + z >= 0.0 && z0 + z <= z1 && X >= 0.0 && Y >= 0.0 &&
                      X <= static_cast<double>(first.Ex.size1()) - 1.0 && Y <= static_cast<double>(first.Ex.size2()) - 1.0;
  if (!inside)
    return std::isnan(X) || std::isnan(Y) || std::isnan(z) ? lost : Field();
  // One snapshot is a static field; with more, a time outside their span loses the particle.
  size_t lo = 0;
  double w = 0.0;
  if (N > 1) {
    if (!(t >= times.front() && t <= times.back()))
      return lost;
    size_t hi = N - 1;
    // Bisection that keeps times[lo] <= t and ends with hi = lo + 1, so slices[lo + 1] exists even
    // at the last time. With times 0, 2.5, 5, 7.5, 10 and t = 6 it ends at lo = 2, and w = (6 - 5)
    // / 2.5 = 0.4.
    while (lo + 1 < hi) {
      const size_t mid = (lo + hi) / 2;
      if (times[mid] > t)
        hi = mid;
      else
        lo = mid;
    }
    w = (t - times[lo]) / dt;
  }
  Field out{static_Efield, static_Bfield};
  // z0 + z is not negative here, so this catches a Z spoiled by hz, such as a negative spacing or
  // 0/0.
  if (!(Z >= 0.0))
    return out;
  const auto [E0, B0] = slice_field(slices[lo], X, Y, Z);
  const auto [E1, B1] = N > 1 ? slice_field(slices[lo + 1], X, Y, Z) : Field{E0, B0};
  // The amplitude scales the snapshots' part only; the static fields already in out keep their
  // size.
  out.first += (E0 + (E1 - E0) * w) * amplitude;
  out.second += (B0 + (B1 - B0) * w) * amplitude;
  return out;
}
