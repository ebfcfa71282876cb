#include "wakefields/Wakefield_1d.hh"

#include "core/ConstructionFailure.hh"

#include <cmath>

template <typename MESH>
Wakefield_1d<MESH>::Wakefield_1d(const Mesh1d &Wt, const Mesh1d &Wl, double hz, size_t nbins)
  : W_transv(Wt), W_long(Wl), hz(hz)
{
  set_nbins(nbins);
  check_tables();
}

template <typename MESH>
Wakefield_1d<MESH>::Wakefield_1d(const Mesh1d &Wt, double hz, size_t nbins) : W_transv(Wt), hz(hz)
{
  set_nbins(nbins);
  check_tables();
}

template <typename MESH>
Wakefield_1d<MESH>::Wakefield_1d(size_t nbins)
{
  set_nbins(nbins);
}

// A NaN node would turn the force of every particle behind it into NaN, and so lose them.
template <typename MESH>
void Wakefield_1d<MESH>::check_tables() const
{
  for (const MESH *W : {&W_transv, &W_long})
    for (size_t k = 0; k < W->size(); ++k)
      if (!std::isfinite(W->data()[k]))
        HLV::fail_construction("in Wakefield_1d(), the wake tables must hold finite numbers");
}

template class Wakefield_1d<Mesh1d_LINT>;
template class Wakefield_1d<Mesh1d_CINT>;
