// Collective effects in a volume: each placed element's effects act in its own frame on
// the particles inside it, the volume's own in the lab frame on those inside its
// aperture; forces are summed per particle in the lab frame, and the particles the
// effects add join the beam after the kick.
#include "volume/VolumeEngine_run.hh"

#include "core/ParallelFor.hh"
#include "element/CollectiveEffect.hh"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// The particles an element's effects act on are marked by t0 = 1 in the element-frame copy.
class ParticleSelector_is_inside_element : public ParticleSelector {
public:
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override { return p.t0 == 1.0; }
};


} // namespace

// The forces of the effects carried by the placed elements (each in its own frame, on the
// particles inside it) and by the volume (in the lab frame, on the particles inside its
// aperture), summed per particle in the lab frame.  The particles the effects add are
// gathered, in the lab frame, in new_particles.  Returns per bunch whether any of its
// particles was selected by an element or the volume carrying effects.
std::vector<bool> VolumeEngine::Run::accumulate_forces_from_collective_effects(std::valarray<MatrixNd> &F, double dt)
{
  auto &scratch = vol.cfx_scratch;
  const size_t nb = beam.size();
  F.resize(nb);
  scratch.effect_forces.resize(nb);
  scratch.element_forces.resize(nb);
  scratch.element_frame_beam.resize(nb);
  scratch.new_particles.resize(nb);
  std::vector<bool> flags(nb, false);
  for (size_t b = 0; b < nb; ++b) {
    F[b] = MatrixNd::Zero(Eigen::Index(beam[b].size()), 3);
    scratch.new_particles[b].clear();
  }
  const ParticleSelector_is_inside_element marked;

  // Runs the effects on the element-frame beam and adds their forces, turned by `turn`,
  // to F; the new particles, turned back by `place`, go to new_particles.
  auto apply_effects = [&](const std::vector<std::shared_ptr<CollectiveEffect>> &effects, auto turn, auto place) {
    std::vector<BeamT> produced;
    for (size_t e = 0; e < effects.size(); ++e) {
      auto &target = e == 0 ? scratch.element_forces : scratch.effect_forces;
      produced.push_back(effects[e]->compute_force(target, scratch.element_frame_beam, dt, marked));
      if (e != 0)
        for (size_t b = 0; b < nb; ++b)
          if (scratch.effect_forces[b].rows() == scratch.element_forces[b].rows())
            scratch.element_forces[b] += scratch.effect_forces[b];
    }
    for (size_t b = 0; b < nb; ++b) {
      const MatrixNd &Fe = scratch.element_forces[b];
      const auto &frame_particles = scratch.element_frame_beam[b].get_particles();
      if (Fe.rows() != Eigen::Index(frame_particles.size()) || Fe.cols() != 3)
        continue;
      parallel_for(nthreads, size_t(0), frame_particles.size(), [&](size_t, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; ++i)
          if (frame_particles[i].t0 == 1.0) {
            const StaticVector<3> f = turn(StaticVector<3>(Fe(i, 0), Fe(i, 1), Fe(i, 2)));
            F[b](i, 0) += f[0];
            F[b](i, 1) += f[1];
            F[b](i, 2) += f[2];
          }
      });
    }
    for (const auto &train : produced) {
      if (train.size() != nb)
        continue;
      for (size_t b = 0; b < nb; ++b) {
        const auto &added = train[b].get_particles();
        if (added.empty())
          continue;
        auto &dest = scratch.new_particles[b];
        const size_t first = dest.size();
        dest.append(added);
        ParticleT *q = dest.get_particles().data() + first;
        parallel_for(nthreads, size_t(0), added.size(), [&](size_t, size_t i0, size_t i1) {
          for (size_t i = i0; i < i1; ++i)
            place(q[i]);
        });
      }
    }
  };

  // Copies the selected particles into the element-frame beam (t0 = 1 marks them).
  auto select = [&](auto chosen, auto to_frame) {
    for (size_t b = 0; b < nb; ++b) {
      Bunch6dT &frame_bunch = scratch.element_frame_beam[b];
      frame_bunch.resize(beam[b].size());
      frame_bunch.set_coasting(beam[b].coasting());
      frame_bunch.t = beam[b].t;
      const ParticleT *p = beam[b].get_particles().data();
      ParticleT *q = frame_bunch.get_particles().data();
      // One flag for the loop, raised at most once per chunk: per-particle counts side by
      // side would have the threads write into each other's cache lines.
      std::atomic<bool> any{false};
      parallel_for(nthreads, size_t(0), beam[b].size(), [&](size_t, size_t i0, size_t i1) {
        bool chunk_any = false;
        for (size_t i = i0; i < i1; ++i) {
          if (chosen(p[i])) {
            q[i] = to_frame(p[i]);
            q[i].t0 = 1.0;
            chunk_any = true;
          } else {
            q[i].t0 = 0.0;
          }
        }
        if (chunk_any)
          any.store(true, std::memory_order_relaxed);
      });
      if (any.load(std::memory_order_relaxed))
        flags[b] = true;
    }
  };

  for (const auto &entry : vol.elements) {
    const auto &effects = entry.element->get_collective_effects();
    if (effects.empty())
      continue;
    const Frame &frame = entry.frame;
    const Element &element = *entry.element;
    const ParticleSelector &own = element.particle_selector_for_collective_effects();
    select(
      [&](const ParticleT &P) {
        if (!(exists(P) && own(P)))
          return false;
        if (entry.boundless)
          return true;
        const StaticVector<3> x = StaticVector<3>(P.X, P.Y, P.Z) / frame;
        return x[2] >= 0.0 && x[2] <= entry.length && element.get_aperture().contains(x[0], x[1]);
      },
      [&](const ParticleT &P) {
        ParticleT q;
        q.mass = P.mass;
        q.Q = P.Q;
        q.N = P.N;
        q.set_id(P.get_id());
        q.set_pdg_id(P.get_pdg_id());
        const StaticVector<3> x = StaticVector<3>(P.X, P.Y, P.Z) / frame;
        const StaticVector<3> p = P.get_Px_Py_Pz() / frame.rotation;
        q.X = x[0], q.Y = x[1], q.Z = x[2];
        q.Px = p[0], q.Py = p[1], q.Pz = p[2];
        q.anomalous_magnetic_moment = P.anomalous_magnetic_moment;
        if (!std::isnan(P.anomalous_magnetic_moment)) {
          const StaticVector<3> S = P.get_Sx_Sy_Sz() / frame.rotation;
          q.Sx = S[0], q.Sy = S[1], q.Sz = S[2];
        }
        return q;
      });
    apply_effects(
      effects, [&](const StaticVector<3> &f) { return frame.rotation * f; },
      [&](ParticleT &q) {
        const StaticVector<3> x = frame.origin + frame.rotation * StaticVector<3>(q.X, q.Y, q.Z);
        const StaticVector<3> p = frame.rotation * q.get_Px_Py_Pz();
        q.X = x[0], q.Y = x[1], q.Z = x[2];
        q.Px = p[0], q.Py = p[1], q.Pz = p[2];
      });
  }

  const auto &own_effects = vol.get_collective_effects();
  if (!own_effects.empty()) {
    const Aperture &aperture = vol.get_aperture();
    select([&](const ParticleT &P) { return exists(P) && aperture.contains(P.X, P.Y); },
           [](const ParticleT &P) { return P; });
    apply_effects(
      own_effects, [](const StaticVector<3> &f) { return f; }, [](ParticleT &) {});
  }
  return flags;
}

// The new particles are appended after the kick (they are not kicked in this step), with
// their side marks at every recording plane and no plane mark yet.
void VolumeEngine::Run::collective_kick(double dt)
{
  // Nothing carries effects: no forces, no particles, nothing to do.
  if (vol.get_collective_effects().empty() &&
      std::all_of(vol.elements.begin(), vol.elements.end(),
                  [](const Volume::Element_3d &e) { return e.element->get_collective_effects().empty(); }))
    return;
  timings.bookkeeping += lap();
  std::valarray<MatrixNd> F;
  const std::vector<bool> flags = accumulate_forces_from_collective_effects(F, dt);
  const BeamT &added = vol.cfx_scratch.new_particles;
  for (size_t k = 0; k < planes.size(); ++k)
    for (size_t b = 0; b < beam.size(); ++b) {
      const size_t n = added[b].size();
      if (n == 0)
        continue;
      Marks &m = side_marks[k][b];
      const size_t first = m.size();
      m.resize(first + n, 0);
      const ParticleT *q = added[b].get_particles().data();
      parallel_for(nthreads, size_t(0), n, [&](size_t, size_t i0, size_t i1) {
        set_side_marks(q, i0, i1, planes[k].frame, m.data() + first);
      });
    }
  for (size_t b = 0; b < beam.size(); ++b)
    if (flags[b])
      beam[b].kick(F[b], dt, exists);
  for (size_t b = 0; b < beam.size(); ++b) {
    const size_t n = added[b].size();
    if (n == 0)
      continue;
    beam[b].append(added[b].get_particles());
    plane_marks[b].resize(plane_marks[b].size() + n, 0);
  }
  timings.collective += lap();
}

