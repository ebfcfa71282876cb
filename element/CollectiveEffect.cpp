/*
 * Supplies the forms of a collective effect that can be derived from its per-bunch ones: whole
 * trains, and the pairs of forces and added particles. Each call ends in the virtual per-bunch
 * form of the concrete effect, which holds the physics.
 */
#include "element/CollectiveEffect.hh"

#include "element/Element.hh"

#include <stdexcept>

namespace {

// One body serves both domains: the pack Step carries S_mm and dS_mm along S, or dt_mm alone in
// time, and is passed on in the same order.
template <typename BEAM, typename... Step>
BEAM compute_per_bunch(CollectiveEffect &effect, std::valarray<MatrixNd> &F, const BEAM &beam,
                       const ParticleSelector &selector, Step... step)
{
  BEAM result;
  result.resize(beam.size());
  F.resize(beam.size());
  // Each bunch form receives an empty matrix and has to size it itself.
  for (auto &f : F)
    f = MatrixNd();
  for (size_t i = 0; i < beam.size(); ++i)
    result[i] = effect.compute_force(F[i], beam[i], step..., selector);
  return result;
}

} // namespace

Beam CollectiveEffect::compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                                     const ParticleSelector &selector)
{
  return compute_per_bunch(*this, F, beam, selector, S_mm, dS_mm);
}

BeamT CollectiveEffect::compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm,
                                      const ParticleSelector &selector)
{
  return compute_per_bunch(*this, F, beam, selector, dt_mm);
}

std::pair<MatrixNd, Bunch6d> CollectiveEffect::compute_force(const Bunch6d &bunch, double S_mm, double dS_mm)
{
  std::pair<MatrixNd, Bunch6d> result;
  result.second = compute_force(result.first, bunch, S_mm, dS_mm, ParticleSelector());
  return result;
}

std::pair<MatrixNd, Bunch6dT> CollectiveEffect::compute_force(const Bunch6dT &bunch, double dt_mm)
{
  std::pair<MatrixNd, Bunch6dT> result;
  result.second = compute_force(result.first, bunch, dt_mm, ParticleSelector());
  return result;
}

std::shared_ptr<Element> CollectiveEffect::lock_owner() const
{
  // The returned shared pointer keeps the element alive for as long as the caller holds it.
  std::shared_ptr<Element> owner = element.lock();
  if (!owner)
    throw std::logic_error("the element associated with this collective effect no longer exists");
  return owner;
}
