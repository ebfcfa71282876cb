/*
 * Works out where a misaligned element stands in its nominal frame and carries a beam into the
 * element's frame and back. The pivot's distance from the entrance enters the origin in mm, and
 * both directions hand their maps for points, directions and loss positions to one shared particle
 * loop. Living particles are brought to the plane z = S, while lost ones are only re-expressed in
 * the new frame. The way back undoes the way in only with the same placement, S and bunch.S.
 */
#include "element/Offset.hh"

#include "beam/FrameChange.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Random.hh"
#include "core/Settings.hh"

#include <cmath>

namespace {

// The distance p [mm] of the pivot from the entrance; false, with the error line, for an
// unknown word.
bool pivot_distance(double L, const std::string &reference, double &p)
{
  // L is in m and p in mm: for L = 2, "center" gives 500 * 2 = 1000.
  if (reference == "entrance")
    p = 0.0;
  else if (reference == "center")
    p = 500.0 * L;
  else if (reference == "exit")
    p = 1000.0 * L;
  else {
    HLV::error() << "argument 'reference' must be either 'entrance', 'center', or 'exit'\n";
    return false;
  }
  return true;
}

// Lost particles that expired (no loss position) have no z of their own: they stand on
// the plane.
bool has_loss_position(const Particle &p) { return !std::isnan(p.S_lost); }

void set_slopes(Particle &p, const StaticVector<3> &P)
{
  p.xp = 1000.0 * P[0] / P[2];
  p.yp = 1000.0 * P[1] / P[2];
}

// One frame change of every particle: `to_new` maps a position, `turn` a direction; the
// plane is z_plane [mm] in both frames; `loss_z` gives the old-frame z of a lost particle
// and `loss_S` its new S_lost from the new-frame z.
template <typename ToNew, typename Turn, typename LossZ, typename LossS>
void change_frame(Beam &beam, double z_plane, ToNew to_new, Turn turn, LossZ loss_z, LossS loss_S)
{
  for (auto &bunch : beam) {
    auto &particles = bunch.get_particles();
    const double bunch_S = bunch.S;
    parallel_for(HLV::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) {
        Particle &p = particles[i];
        const bool alive = p.is_valid();
        const bool positioned = !alive && has_loss_position(p);
        const double z = positioned ? loss_z(p.S_lost, bunch_S) : z_plane;
        const StaticVector<3> X = to_new(StaticVector<3>(p.x, p.y, z));
        const StaticVector<3> P = turn(p.get_Px_Py_Pz());
        // A NaN moment means that spin is not tracked, so the spin is left as it is. Spin and
        // momentum are directions: they turn but take no part in the shift of the origin.
        if (!std::isnan(p.anomalous_magnetic_moment)) {
          const StaticVector<3> spin = turn(p.get_Sx_Sy_Sz());
          p.Sx = spin[0], p.Sy = spin[1], p.Sz = spin[2];
        }
        if (alive) {
          if (!frame_change::carry_to_plane(p, X, P, z_plane)) {
            // A particle that cannot be carried to the plane is lost at its transformed point, so
            // its S_lost comes from X[2] and not from the plane.
            p.x = X[0], p.y = X[1];
            p.lost_at(loss_S(X[2], bunch_S));
          }
          continue;
        }
        p.x = X[0], p.y = X[1];
        set_slopes(p, P);
        // An expired particle keeps its NaN S_lost, so the change back still places it on the
        // plane.
        if (positioned)
          p.S_lost = loss_S(X[2], bunch_S);
      }
    });
  }
}

} // namespace

bool Offset::set_offsets(double L, double dx, double dy, double dz, double roll, double pitch, double yaw,
                         const std::string &reference)
{
  double p;
  if (!pivot_distance(L, reference, p))
    return false;
  const Rotation R(roll, yaw, pitch);
  rotation = R;
  // The element's point (0, 0, p) has to land on (0, 0, p) plus the shift, so the origin is that
  // target minus R applied to (0, 0, p). Without a turn p cancels: dx = 0.001 puts the origin at x
  // = 1 mm for each reference.
  origin = StaticVector<3>(1000.0 * dx, 1000.0 * dy, 1000.0 * dz + p) + R * StaticVector<3>(0.0, 0.0, -p);
  return true;
}

bool Offset::set_angles(double L, double roll, double pitch, double yaw, const std::string &reference)
{
  double p;
  if (!pivot_distance(L, reference, p))
    return false;
  const Rotation R(roll, yaw, pitch);
  if (reference != "entrance")
    origin = origin + StaticVector<3>(0.0, 0.0, p) + R * StaticVector<3>(0.0, 0.0, -p);
  rotation = R;
  return true;
}

bool Offset::is_neutral() const
{
  // The comparison is exact: even a tiny offset takes the full path through change_frame.
  return origin[0] == 0.0 && origin[1] == 0.0 && origin[2] == 0.0 && rotation == Quaternion();
}

void Offset::lab_to_element_frame(Beam &beam, double S) const
{
  // Coordinates agree in both frames, so just S_lost moves: with bunch.S = 10 and S = 0, a loss at
  // 10.5 becomes 0.5. The NaN of an expired particle stays NaN.
  if (is_neutral()) {
    for (auto &bunch : beam)
      for (auto &p : bunch.get_particles())
        if (!p.is_valid())
          p.S_lost += S - bunch.S;
    return;
  }
  const double z_plane = 1000.0 * S;
  const Frame frame = *this;
  change_frame(
    beam, z_plane, [&frame](const StaticVector<3> &X) { return X / frame; },
    [&frame](const StaticVector<3> &v) { return v / frame.rotation; },
    [z_plane](double S_lost, double bunch_S) { return z_plane + 1000.0 * (S_lost - bunch_S); },
    [](double z, double) { return z / 1000.0; });
}

void Offset::element_to_lab_frame(Beam &beam, double S) const
{
  if (is_neutral()) {
    for (auto &bunch : beam)
      for (auto &p : bunch.get_particles())
        if (!p.is_valid())
          p.S_lost = (bunch.S - S) + p.S_lost;
    return;
  }
  const double z_plane = 1000.0 * S;
  const Frame frame = *this;
  // S_lost is already the element's z in m here, so bunch.S enters only on the way out: with S = 0
  // and bunch.S = 10, a new z of 500 mm gives 10.5.
  change_frame(
    beam, z_plane, [&frame](const StaticVector<3> &X) { return frame.origin + frame.rotation * X; },
    [&frame](const StaticVector<3> &v) { return frame.rotation * v; },
    [](double S_lost, double) { return 1000.0 * S_lost; },
    [z_plane](double z, double bunch_S) { return bunch_S + (z - z_plane) / 1000.0; });
}

Misalignment draw_misalignment(double sx, double sy, double sz, double sroll, double spitch, double syaw)
{
  Misalignment m;
  // Separate statements keep the draws in sequence; as arguments of one call their order would be
  // left to the compiler.
  m.yaw = HLV::rng_gaussian(syaw / 1000.0);
  m.pitch = HLV::rng_gaussian(spitch / 1000.0);
  m.roll = HLV::rng_gaussian(sroll / 1000.0);
  m.z = HLV::rng_gaussian(sz / 1000.0);
  m.y = HLV::rng_gaussian(sy / 1000.0);
  m.x = HLV::rng_gaussian(sx / 1000.0);
  return m;
}
