// Beam-based steering: the lattice's correctors driven as one block, in the order of
// get_correctors().
#include "lattice/Lattice.hh"

#include "core/Messages.hh"
#include "magnets/Corrector.hh"

namespace {

using Correctors = std::vector<std::shared_ptr<Corrector>>;

bool fits(const Correctors &correctors, const MatrixNd &M)
{
  if (M.rows() == static_cast<Eigen::Index>(correctors.size()) && M.cols() == 2)
    return true;
  HLV::error() << "expected a 2-column matrix with as many rows as correctors in the lattice.\n";
  return false;
}

} // namespace

MatrixNd Lattice::get_correctors_strengths() const
{
  const Correctors correctors = get_correctors();
  MatrixNd M(correctors.size(), 2);
  for (size_t i = 0; i < correctors.size(); ++i) {
    const Corrector::Pair hv = correctors[i]->get_strength();
    M(i, 0) = hv[0];
    M(i, 1) = hv[1];
  }
  return M;
}

void Lattice::set_correctors_strengths(const MatrixNd &M)
{
  const Correctors correctors = get_correctors();
  if (fits(correctors, M))
    for (size_t i = 0; i < correctors.size(); ++i)
      correctors[i]->set_strength(M(i, 0), M(i, 1));
}

void Lattice::vary_correctors_strengths(const MatrixNd &M)
{
  const Correctors correctors = get_correctors();
  if (fits(correctors, M))
    for (size_t i = 0; i < correctors.size(); ++i)
      correctors[i]->vary_strength(M(i, 0), M(i, 1));
}

void Lattice::reset_correctors()
{
  for (const auto &corrector : get_correctors())
    corrector->set_strength(0.0, 0.0);
}
