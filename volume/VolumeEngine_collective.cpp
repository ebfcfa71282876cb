// Collective effects in a volume: each placed element's effects act in its own frame on
// the particles inside it, the volume's own in the lab frame on those inside its
// aperture.  What is the volume's own is the choice of those particles and the frame
// change there and back; the forces are summed, checked and applied, and the particles the
// effects add appended, by the seam every tracking run uses (element/CollectiveKicks.hh).
//
// A kick stands for the interval [t - before, t + after] around its time t.  A particle
// that crosses an element's entrance or exit plane inside that interval is kicked by the
// share of the interval it spends between them, on its straight line: a constant force
// then gives the momentum F L / v over an element of length L whatever the step, where
// counting the particle whole at the step on either plane would give half a step more.
#include "volume/VolumeEngine_run.hh"

#include "beam/FrameChange.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "element/CollectiveEffect.hh"
#include "matter/IncoherentSynchrotronRadiation.hh"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// The particles an element's effects act on are marked by t0 = 1 in the element-frame copy.
class ParticleSelector_is_inside_element : public ParticleSelector {
public:
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override { return p.t0 == 1.0; }
};

// The share of the time interval [-before, after] (either order) that a particle at z
// [mm] moving with vz [c] spends in 0 <= z <= L: 1 for one inside over the whole interval,
// 0 for one that never is (and for NaN).
double share_inside(double z, double vz, double L, double before, double after)
{
  const double lo = std::min(-before, after), hi = std::max(-before, after);
  if (vz == 0.0 || !(hi > lo))
    return z >= 0.0 && z <= L ? 1.0 : 0.0;
  const double at_0 = -z / vz, at_L = (L - z) / vz;
  const double enters = std::min(at_0, at_L), leaves = std::max(at_0, at_L);
  if (enters <= lo && leaves >= hi)
    return 1.0;
  const double overlap = std::min(hi, leaves) - std::max(lo, enters);
  return overlap > 0.0 ? overlap / (hi - lo) : 0.0;
}

// Carries what an element's effects computed on the element-frame beam back to the lab:
// the forces of the marked particles, turned and weighted by their share of the kick, into
// the sum, and the added particles out of the frame (frame null: the lab itself).
struct ElementPlacement {
  static constexpr bool identity = false;
  const Frame *frame;
  const BeamT &seen;
  const std::vector<std::vector<double>> &share;
  const std::vector<bool> &any;
  size_t nthreads;

  bool forces(size_t b, const MatrixNd &Fe, MatrixNd &F) const
  {
    if (!any[b])
      return false;
    const ParticleT *q = seen[b].get_particles().data();
    const double *w = share[b].data();
    parallel_for(nthreads, size_t(0), seen[b].size(), [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        if (q[i].t0 == 1.0) {
          StaticVector<3> f(Fe(i, 0), Fe(i, 1), Fe(i, 2));
          if (frame)
            f = frame->rotation * f;
          F(i, 0) += w[i] * f[0];
          F(i, 1) += w[i] * f[1];
          F(i, 2) += w[i] * f[2];
        }
    });
    return true;
  }
  void particle(ParticleT &q) const
  {
    if (frame)
      q = frame_change::from_frame(q, *frame);
  }
};

} // namespace

// Copies the particles that `chosen` (of the lab and the local particle) gives a share of
// the kick (t0 = 1 marks them) into the
// element-frame beam, seen through `frame` (null: the lab), with their shares; flags the
// bunches where any was chosen.
template <class Chosen>
void VolumeEngine::Run::select_for_effects(const Frame *frame, Chosen chosen)
{
  auto &scratch = vol.cfx_scratch;
  const size_t nb = beam.size();
  scratch.element_frame_beam.resize(nb);
  scratch.share.resize(nb);
  scratch.any.assign(nb, false);
  for (size_t b = 0; b < nb; ++b) {
    Bunch6dT &seen = scratch.element_frame_beam[b];
    seen.resize(beam[b].size());
    seen.set_coasting(beam[b].coasting());
    seen.t = beam[b].t;
    scratch.share[b].resize(beam[b].size());
    const ParticleT *p = beam[b].get_particles().data();
    ParticleT *q = seen.get_particles().data();
    double *w = scratch.share[b].data();
    // One flag for the loop, raised at most once per chunk: per-particle counts side by
    // side would have the threads write into each other's cache lines.
    std::atomic<bool> any{false};
    parallel_for(nthreads, size_t(0), beam[b].size(), [&](size_t, size_t i0, size_t i1) {
      bool chunk_any = false;
      for (size_t i = i0; i < i1; ++i) {
        q[i].t0 = 0.0;
        if (!exists(p[i]))
          continue;
        const ParticleT local = frame ? frame_change::to_frame(p[i], *frame) : p[i];
        w[i] = chosen(p[i], local);
        if (w[i] > 0.0) {
          q[i] = local;
          q[i].t0 = 1.0;
          chunk_any = true;
        }
      }
      if (chunk_any)
        any.store(true, std::memory_order_relaxed);
    });
    scratch.any[b] = any.load(std::memory_order_relaxed);
  }
}

// The forces of the effects carried by the placed elements (each in its own frame, on the
// particles inside it during the kick) and by the volume (in the lab frame, on the
// particles inside its aperture), summed per particle in the lab frame.
void VolumeEngine::Run::add_effect_forces(double before, double after)
{
  auto &scratch = vol.cfx_scratch;
  const ParticleSelector_is_inside_element marked;
  const KickInTime step{before + after};
  for (const auto &entry : vol.elements) {
    const auto &effects = entry.element->get_collective_effects();
    if (effects.empty())
      continue;
    const Element &element = *entry.element;
    const ParticleSelector &own = element.particle_selector_for_collective_effects();
    select_for_effects(&entry.frame, [&](const ParticleT &P, const ParticleT &q) {
      if (!own(P))
        return 0.0;
      if (entry.boundless)
        return 1.0;
      if (!element.get_aperture().contains(q.X, q.Y))
        return 0.0;
      return share_inside(q.Z, q.Pz / q.get_total_energy(), entry.length, before, after);
    });
    kicks.add(effects, scratch.element_frame_beam, step, marked,
              ElementPlacement{&entry.frame, scratch.element_frame_beam, scratch.share, scratch.any, nthreads});
  }
  const auto &own_effects = vol.get_collective_effects();
  if (!own_effects.empty()) {
    const Aperture &aperture = vol.get_aperture();
    select_for_effects(nullptr, [&](const ParticleT &P, const ParticleT &) {
      return aperture.contains(P.X, P.Y) ? 1.0 : 0.0;
    });
    kicks.add(own_effects, scratch.element_frame_beam, step, marked,
              ElementPlacement{nullptr, scratch.element_frame_beam, scratch.share, scratch.any, nthreads});
  }
}

// The kick of the interval [t - before, t + after] [mm/c].  The new particles are appended
// after the kick (they are not kicked in this step), with their side marks at every
// recording plane and no plane mark yet.
void VolumeEngine::Run::collective_kick(double before, double after)
{
  if (!carries_effects)
    return;
  timings.bookkeeping += lap();
  kicks.begin(beam, exists);
  add_effect_forces(before, after);
  const BeamT &added = kicks.added();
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
    plane_marks[b].resize(plane_marks[b].size() + added[b].size(), 0);
  kicks.apply(beam, before + after, exists);
  if (radiates)
    polarize(before + after);
  timings.collective += lap();
}

void VolumeEngine::Run::warn_of_idle_effects() const
{
  if (!carries_effects || (std::isfinite(vol.cfx_dt_mm) && vol.cfx_dt_mm != 0.0))
    return;
  std::string named = "the volume";
  for (const auto &entry : vol.elements)
    if (!entry.element->get_collective_effects().empty()) {
      const std::string &name = entry.element->get_name();
      named = name.empty() ? "an element" : "element '" + name + "'";
      break;
    }
  HLV::warning() << "Volume::track(): " << named << " holds collective effects but cfx_dt_mm = " << vol.cfx_dt_mm
                 << " mm/c gives them no kicks, so this run never applies them: a cfx_dt_mm other than 0 (of the "
                    "volume, or of the TrackingOptions of the run) turns their kicks on.\n";
}

bool VolumeEngine::Run::carries_radiation(const Volume &v)
{
  for (const auto &effect : v.get_collective_effects())
    if (dynamic_cast<const IncoherentSynchrotronRadiation *>(effect.get()))
      return true;
  return false;
}

// The spins of the particles that were there before the kick (not those it added) move
// towards the polarization of the field they feel, over the kick's duration dt [mm/c].
void VolumeEngine::Run::polarize(double dt)
{
  const BeamT &added = kicks.added();
  for (size_t b = 0; b < beam.size(); ++b) {
    const size_t n = beam[b].size() - (b < added.size() ? added[b].size() : 0);
    ParticleT *p = beam[b].get_particles().data();
    const double t = beam[b].t;
    parallel_for(nthreads, size_t(0), n, [&](size_t, size_t i0, size_t i1) {
      radiative_polarization_step(p + i0, i1 - i0, vol, t, dt);
    });
  }
}
