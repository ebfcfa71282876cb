/*
 * Collects the forces of collective effects in shared buffers and applies them as one kick per
 * bunch, and applies space charge directly. For the effects, begin() must first clear the sums,
 * then the contributions are recorded and the added particles gathered, and apply() finally kicks
 * the bunches and appends the newcomers. CollectiveRunScope brackets a run by pairing each
 * successful begin_run() with an end_run(). The code is a template, so trains along S and in time
 * share it.
 */
#include "element/CollectiveKicks.hh"

#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/FiniteSteps.hh"
#include "element/SpaceCharge.hh"

#include <algorithm>
#include <cmath>

void warn_no_sc_engine()
{
  HLV::warning() << "no space-charge engine is set (cvar.SC_engine is None): the space-charge kicks are skipped.\n";
}

void add_to_sum(MatrixNd &sum, const MatrixNd &F)
{
  // The loop below walks both matrices by one flat index, which is valid only for equal shapes.
  if (sum.rows() != F.rows() || sum.cols() != F.cols()) {
    sum += F;   // Eigen's own check reports the mismatch
    return;
  }
  double *s = sum.data();
  const double *f = F.data();
  parallel_for(HLV::number_of_threads, size_t(0), size_t(sum.size()), [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) s[i] += f[i];
  });
}

void clear_sum(MatrixNd &sum, size_t rows)
{
  // Matching storage is kept and only overwritten, which saves an allocation at each kick.
  if (sum.rows() != Eigen::Index(rows) || sum.cols() != 3)
    sum.resize(Eigen::Index(rows), 3);
  double *s = sum.data();
  parallel_for(HLV::number_of_threads, size_t(0), size_t(sum.size()), [&](size_t, size_t i0, size_t i1) {
    std::fill(s + i0, s + i1, 0.0);
  });
}

// Effects end in the reverse of the order in which they began, also when the scope is left by an
// exception.
CollectiveRunScope::~CollectiveRunScope()
{
  for (auto e = begun.rbegin(); e != begun.rend(); ++e)
    (*e)->end_run(run);
}

void CollectiveRunScope::begin(const std::vector<std::shared_ptr<CollectiveEffect>> &effects)
{
  // Reserving first means push_back cannot fail for lack of memory after begin_run() succeeded,
  // which would leave an effect begun but never ended. An effect whose begin_run() throws is not
  // recorded and gets no end_run().
  begun.reserve(begun.size() + effects.size());
  for (const auto &effect : effects) {
    effect->begin_run(run);
    begun.push_back(effect);
  }
}

namespace {

// Along S a kick acts on every alive particle (rows the effects left out are zero); in
// time on the selected ones (those that exist at the kick's time).
void kick(Bunch6d &bunch, const MatrixNd &F, double length, const ParticleSelector &, double S_lost)
{
  // A NaN S_lost stands for "not given", and the bunch's own position then marks the losses.
  bunch.kick(F, length, std::isnan(S_lost) ? bunch.S : S_lost);
}
void kick(Bunch6dT &bunch, const MatrixNd &F, double length, const ParticleSelector &selector, double)
{
  bunch.kick(F, length, selector);
}

// Finite coordinates and weight (x - x is 0 for a finite x and NaN otherwise).
bool has_finite_state(const Particle &p) { return has_finite_coordinates(p) && std::isfinite(p.N); }
bool has_finite_state(const ParticleT &p)
{
  // An infinite value also gives NaN when subtracted from itself, and one NaN makes the whole sum
  // NaN, so a single comparison covers all seven values.
  return ((p.X - p.X) + (p.Y - p.Y) + (p.Z - p.Z) + (p.Px - p.Px) + (p.Py - p.Py) + (p.Pz - p.Pz) + (p.N - p.N)) ==
         0.0;
}

double loss_mark(const Bunch6d &bunch, double S_lost) { return std::isnan(S_lost) ? bunch.S : S_lost; }
double loss_mark(const Bunch6dT &bunch, double) { return bunch.t; }

// The particles of the bunch that the selector takes and whose state is not finite are
// lost at the kick's mark, as they are: there is no finite state of theirs to go back to.
template <class Bunch>
void lose_non_finite(Bunch &bunch, const ParticleSelector &selector, double S_lost)
{
  const double mark = loss_mark(bunch, S_lost);
  auto &particles = bunch.get_particles();
  const SelectorCall selected(selector);
  parallel_for(HLV::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t i0, size_t i1) {
    // Finiteness is tested first, so the selector is asked only about the particles that fail it.
    for (size_t i = i0; i < i1; ++i)
      if (!has_finite_state(particles[i]) && selected(particles[i]))
        particles[i].lost_at(mark);
  });
}

} // namespace

template <class Train>
CollectiveKicks<Train>::CollectiveKicks(const std::shared_ptr<SpaceCharge> &own_engine, Buffers &b)
  : engine(own_engine ? own_engine : HLV::SC_engine), buffers(b)
{
}

template <class Train>
void CollectiveKicks<Train>::space_charge(Train &beam, double length, const ParticleSelector &selector,
                                          const std::function<double(size_t, size_t)> &share, double S_lost)
{
  if (!engine) {
    if (!warned)
      warn_no_sc_engine();
    warned = true;
    return;
  }
  kicked = true;
  auto &F = buffers.forces;
  if (F.size() != beam.size())
    F.resize(beam.size());
  for (size_t b = 0; b < beam.size(); ++b) {
    engine->compute_force(F[b], beam[b], selector);
    // share(b, i) scales the force on particle i of bunch b, so 0.25 leaves a quarter of it.
    // Without the function the forces act in full.
    if (share)
      for (Eigen::Index i = 0; i < F[b].rows(); ++i)
        F[b].row(i) *= share(b, size_t(i));
    kick(beam[b], F[b], length, selector, S_lost);
  }
}

template <class Train>
void CollectiveKicks<Train>::begin(Train &beam, const ParticleSelector &kicked, double S_lost)
{
  // Non-finite particles are marked lost before any effect is computed, so that a NaN coordinate
  // does not enter as that of a live particle.
  for (auto &bunch : beam)
    lose_non_finite(bunch, kicked, S_lost);
  const size_t nb = beam.size();
  if (buffers.forces.size() != nb)
    buffers.forces.resize(nb);
  if (buffers.sum.size() != nb)
    buffers.sum.resize(nb);
  // Each sum gets one row per particle the bunch has now. The bunches must keep their sizes and
  // order until apply(), since row i belongs to particle i.
  for (size_t b = 0; b < nb; ++b)
    clear_sum(buffers.sum[b], beam[b].size());
  buffers.added.resize(nb);
  for (auto &bunch : buffers.added)
    bunch.clear();
  // Marks the bunches that received a force; apply() leaves the others unkicked.
  touched.assign(nb, 0);
}

// Anything but one (particles x 3) matrix per bunch would be read out of bounds.
template <class Train>
void CollectiveKicks<Train>::check_shape(const Train &seen) const
{
  const auto &F = buffers.forces;
  // The bunch counts are compared first, and the loop does not run if they differ, so F[b] is
  // never indexed past its end.
  bool fits = F.size() == seen.size();
  for (size_t b = 0; fits && b < seen.size(); ++b)
    fits = F[b].rows() == Eigen::Index(seen[b].size()) && F[b].cols() == 3;
  if (!fits) {
    HLV::error() << "a collective effect returned forces of the wrong shape: one matrix of (particles x 3) per "
                    "bunch is needed.\n";
    throw HLV::EXCEPTION_INVALID;
  }
}

// The matrix is not read in this form; the call only records that the sum of bunch b is to be
// applied.
template <class Train>
void CollectiveKicks<Train>::fold(size_t b, const MatrixNd &, const InPlace &)
{
  touched[b] = 1;
}

template <class Train>
void CollectiveKicks<Train>::append(const Train &returned, const InPlace &)
{
  if (returned.size() != buffers.added.size())
    return;
  // The particles wait in the buffer instead of joining the beam at once, which would put the
  // bunch out of step with the rows of its sum.
  for (size_t b = 0; b < returned.size(); ++b)
    if (returned[b].size() > 0)
      buffers.added[b].append(returned[b].get_particles());
}

template <class Train>
void CollectiveKicks<Train>::apply(Train &beam, double length, const ParticleSelector &selector, double S_lost)
{
  // The bound on touched skips bunches for which begin() prepared no sum.
  for (size_t b = 0; b < beam.size(); ++b)
    if (b < touched.size() && touched[b])
      kick(beam[b], buffers.sum[b], length, selector, S_lost);
  // Appending comes after the kicks, so the new particles do not receive the kick of the step that
  // created them.
  for (size_t b = 0; b < beam.size() && b < buffers.added.size(); ++b)
    if (buffers.added[b].size() > 0)
      beam[b].append(buffers.added[b].get_particles());
}

template <class Train>
void CollectiveKicks<Train>::release_engine_scratch()
{
  // A run without an engine has nothing to release.
  if (engine)
    engine->release_scratch();
}

// The member templates are defined here, so these two lines generate the code that other sources
// link to; another kind of train needs its own line.
template class CollectiveKicks<Beam>;
template class CollectiveKicks<BeamT>;
