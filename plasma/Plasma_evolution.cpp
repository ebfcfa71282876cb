// The time evolution of a plasma on its mesh: the semi-Lagrangian advection, the
// projection of the flow onto its divergence-free part, and the momentum transfer (a push
// of every node's electrons through uniform fields, then a resampling of the state at the
// nodes' departure points).  Every loop runs over the x index on the pool; a node is
// written only by the task that owns its x index.
#include "beam/ParticleT.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/UniformFieldPush.hh"
#include "fieldmaps/VectorField_divFree.hh"
#include "plasma/Plasma.hh"
#include "core/RunFailure.hh"

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace {

constexpr int max_departure_iterations = 32;
constexpr double departure_tolerance = 1e-12;   // mm^2, on the change of the displacement

StaticVector<3> cell_momentum(const Plasma::Cell &c) { return StaticVector<3>(c.Px, c.Py, c.Pz); }

Plasma::Cell displacement_cell(const StaticVector<3> &D) { return Plasma::Cell{0.0, D[0], D[1], D[2]}; }

// Runs body(i, j, k) for every node on the pool, split over the x index.
template <typename Body>
void for_each_node(size_t Nx, size_t Ny, size_t Nz, Body body)
{
  parallel_for(HLV::number_of_threads, size_t(0), Nx, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k)
          body(i, j, k);
  });
}

} // namespace

void Plasma::advect(double dt)
{
  // A time that is not finite has no departure points (every search would end nowhere and
  // take the null state): refused as the momentum transfer refuses it.
  if (!std::isfinite(dt)) {
    HLV::error() << "Plasma::advect(): the time step " << dt << " is not a finite time; the plasma is left unchanged\n";
    return;
  }
  scratch_mesh.resize(nx(), ny(), nz());
  std::atomic<bool> converged{true};
  // Behind the entrance the velocity is the entrance's, as in the resampling: with the
  // zero state there, an inflowing node's estimate would flip between two displacements.
  for_each_node(nx(), ny(), nz(), [&](size_t i, size_t j, size_t k) {
    const StaticVector<3> p = node_position(i, j, k);
    StaticVector<3> D;
    for (int iteration = 1;; ++iteration) {
      const StaticVector<3> q = p - D;
      const StaticVector<3> next = cell_velocity(mass, get_state_bnd(q[0], q[1], q[2])) * dt;
      const StaticVector<3> change = next - D;
      D = next;
      if (dot(change, change) < departure_tolerance)
        break;
      if (iteration == max_departure_iterations) {
        converged.store(false, std::memory_order_relaxed);
        break;
      }
    }
    scratch_mesh.elem(i, j, k) = displacement_cell(D);
  });
  if (!converged)
    HLV::warning() << "Plasma::advect() didn't reach convergence\n";
  resample_at_departure_points();
}

void Plasma::resample_at_departure_points()
{
  for_each_node(nx(), ny(), nz(), [&](size_t i, size_t j, size_t k) {
    Cell &node = scratch_mesh.elem(i, j, k);
    const StaticVector<3> q = node_position(i, j, k) - cell_momentum(node);
    node = get_state_bnd(q[0], q[1], q[2]);
  });
  std::swap(plasma_mesh, scratch_mesh);
}

void Plasma::project()
{
  const size_t Nx = nx(), Ny = ny(), Nz = nz();
  Mesh3d V[3] = {Mesh3d(Nx, Ny, Nz), Mesh3d(Nx, Ny, Nz), Mesh3d(Nx, Ny, Nz)};
  for (size_t m = 0, n = Nx * Ny * Nz; m < n; ++m) {
    const StaticVector<3> v = cell_velocity(mass, plasma_mesh.data()[m]);
    for (int c = 0; c < 3; ++c)
      V[c].data()[m] = v[c];
  }
  const VectorField_divFree field(V[0], V[1], V[2], -rx, -ry, dx(), dy(), dz());
  std::atomic<bool> below_c{true};
  for_each_node(Nx, Ny, Nz, [&](size_t i, size_t j, size_t k) {
    const StaticVector<3> p = node_position(i, j, k);
    const StaticVector<3> v = field(p[0], p[1], p[2]);
    if (!(dot(v, v) < 1.0))
      below_c.store(false, std::memory_order_relaxed);
    for (int c = 0; c < 3; ++c)
      V[c].elem(i, j, k) = v[c];
  });
  if (!below_c) {
    HLV::error() << "Plasma::project(): the divergence-free flow reaches the speed of light; the plasma is left "
                    "unchanged\n";
    return;
  }
  for (size_t m = 0, n = Nx * Ny * Nz; m < n; ++m) {
    Cell &c = plasma_mesh.data()[m];
    c = moving_cell(mass, c.n, V[0].data()[m], V[1].data()[m], V[2].data()[m]);
  }
}

template <typename StepOf>
bool Plasma::transfer_accepted(const TMesh3d<StaticVector<3>> &F, StepOf step_of, const char *what) const
{
  if (F.size1() < nx() || F.size2() < ny() || F.size3() < nz()) {
    HLV::error() << what << ": the momentum-transfer mesh (" << F.size1() << " x " << F.size2() << " x "
                 << F.size3() << ") is smaller than the plasma mesh (" << nx() << " x " << ny() << " x " << nz()
                 << ")\n";
    return false;
  }
  for (size_t i = 0; i < nx(); ++i)
    for (size_t j = 0; j < ny(); ++j)
      for (size_t k = 0; k < nz(); ++k) {
        const StaticVector<3> &f = F.elem(i, j, k);
        if (!(std::isfinite(f[0]) && std::isfinite(f[1]) && std::isfinite(f[2]))) {
          std::ostringstream message;
          message << "Nan in Electron Coooling computation (mesh) @ S = " << double(k) * dz() << " mm";
          HLV::fail_run(message.str());
        }
        if (Q == 0.0 && !uniform_field_push::is_zero(f)) {
          HLV::error() << what << ": a neutral fluid takes no momentum from a field; the plasma is left unchanged\n";
          return false;
        }
        const double dt = step_of(plasma_mesh.elem(i, j, k));
        if (!(std::isfinite(dt) && dt != 0.0)) {
          HLV::error() << what << ": the time step of a node is not a finite non-zero time; the plasma is left "
                          "unchanged\n";
          return false;
        }
      }
  return true;
}

template <typename StepOf>
void Plasma::transfer_momentum(const TMesh3d<StaticVector<3>> &F, StepOf step_of, const char *what)
{
  if (!transfer_accepted(F, step_of, what))
    return;
  scratch_mesh.resize(nx(), ny(), nz());
  const double cell_volume = dx() * dy() * dz() * 1e-9;   // m^3
  for_each_node(nx(), ny(), nz(), [&](size_t i, size_t j, size_t k) {
    Cell &c = plasma_mesh.elem(i, j, k);
    const double dt = step_of(c);
    const StaticVector<3> &f = F.elem(i, j, k);
    ParticleT e;
    e.mass = mass;
    e.Q = Q;
    e.N = c.n * cell_volume;
    e.Px = c.Px;
    e.Py = c.Py;
    e.Pz = c.Pz;
    // The field that gives the electrons the momentum f over dt: f / dt [MeV/mm] as V/m.
    const StaticVector<3> E = uniform_field_push::is_zero(f) ? StaticVector<3>() : f * (1e9 / (dt * Q));
    move_particle_through_EBfield(e, E, static_Bfield, dt);
    c.Px = e.Px;
    c.Py = e.Py;
    c.Pz = e.Pz;
    scratch_mesh.elem(i, j, k) = displacement_cell(StaticVector<3>(e.X, e.Y, e.Z));
  });
  resample_at_departure_points();
}

void Plasma::apply_momentum_through_dt(const TMesh3d<StaticVector<3>> &F, double dt)
{
  transfer_momentum(F, [dt](const Cell &) { return dt; }, "Plasma::apply_momentum_through_dt()");
}

void Plasma::apply_momentum_through_dS(const TMesh3d<StaticVector<3>> &F, double dS)
{
  // The time in which a node's electrons cover dS along z; only a flow that advances
  // along z (in the direction of dS) covers it.
  const double m = mass;
  transfer_momentum(F, [dS, m](const Cell &c) {
    const double dt = dS * std::hypot(m, hypot3(c.Px, c.Py, c.Pz)) / c.Pz;
    return dt > 0.0 ? dt : std::numeric_limits<double>::quiet_NaN();
  }, "Plasma::apply_momentum_through_dS()");
}
