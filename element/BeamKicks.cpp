/*
 * Turns space-charge and collective forces into momentum kicks on each bunch of a beam. Space
 * charge is computed and applied bunch by bunch, while the collective effects are first summed
 * over all effects and applied in one kick. Both paths write into the same force buffer, so its
 * contents last only until the next computation.
 */
#include "element/BeamKicks.hh"

#include "core/Messages.hh"
#include "core/Settings.hh"
#include "element/CollectiveEffect.hh"
#include "element/SpaceCharge.hh"

BeamKicks::BeamKicks(const std::shared_ptr<SpaceCharge> &own_engine, std::valarray<MatrixNd> &sc,
                     std::valarray<MatrixNd> &cfx)
  : engine(own_engine ? own_engine : HLV::SC_engine), sc_forces(sc), cfx_forces(cfx)
{
}

void warn_no_sc_engine()
{
  HLV::warning() << "no space-charge engine is set (cvar.SC_engine is None): the space-charge kicks are skipped.\n";
}

void BeamKicks::space_charge(Beam &beam, double length)
{
  if (!engine) {
    if (!warned)
      warn_no_sc_engine();
    warned = true;
    return;
  }
  kicked = true;
  // Resizing a valarray discards its matrices, so it is done only when the number of bunches
  // changes.
  if (sc_forces.size() != beam.size())
    sc_forces.resize(beam.size());
  for (size_t b = 0; b < beam.size(); ++b) {
    engine->compute_force(sc_forces[b], beam[b], ParticleSelector());
    beam[b].kick(sc_forces[b], length);
  }
}

void BeamKicks::collective_effects(Beam &beam, const std::vector<std::shared_ptr<CollectiveEffect>> &effects,
                                   double S_mm, double dS_mm, double length, const ParticleSelector &selector)
{
  kicked = true;
  if (sc_forces.size() != beam.size())
    sc_forces.resize(beam.size());
  if (cfx_forces.size() != beam.size())
    cfx_forces.resize(beam.size());
  // The sum starts at zero with one row per particle, and add_forces() relies on these row counts
  // for its shape check.
  for (size_t b = 0; b < beam.size(); ++b)
    cfx_forces[b] = MatrixNd::Zero(Eigen::Index(beam[b].size()), 3);
  std::vector<Beam> added;
  for (const auto &effect : effects) {
    // No kick has been applied yet, so each effect sees the same beam whatever its place in the
    // list.
    added.push_back(effect->compute_force(sc_forces, beam, S_mm, dS_mm, selector));
    add_forces(beam);
  }
  for (size_t b = 0; b < beam.size(); ++b)
    beam[b].kick(cfx_forces[b], length);
  // New particles join only after the kick, because the summed matrix has no rows for them.
  for (const Beam &extra : added)
    if (extra.size() == beam.size())
      for (size_t b = 0; b < beam.size(); ++b)
        if (extra[b].size() > 0)
          beam[b].append(extra[b]);
}

// Anything but one (particles × 3) matrix per bunch would be read out of bounds.
void BeamKicks::add_forces(const Beam &beam)
{
  bool fits = sc_forces.size() == beam.size();
  for (size_t b = 0; fits && b < beam.size(); ++b)
    fits = sc_forces[b].rows() == cfx_forces[b].rows() && sc_forces[b].cols() == 3;
  if (!fits) {
    HLV::error() << "a collective effect returned forces of the wrong shape: one matrix of (particles x 3) per "
                    "bunch is needed.\n";
    // Thrown while the forces are still being summed, so no bunch has been kicked by this call.
    throw HLV::EXCEPTION_INVALID;
  }
  for (size_t b = 0; b < beam.size(); ++b)
    cfx_forces[b] += sc_forces[b];
}
