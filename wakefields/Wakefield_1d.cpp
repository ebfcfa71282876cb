#include "wakefields/Wakefield_1d.hh"

#include "core/ConstructionFailure.hh"
#include "core/Messages.hh"

#include <cmath>
#include <stdexcept>

namespace {

// Nodes hz apart behind the source: only a positive finite spacing means distances.
bool spacing_is_valid(double hz) { return hz > 0.0 && std::isfinite(hz); }

} // namespace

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

template <typename MESH>
void Wakefield_1d<MESH>::set_hz(double h)
{
  if (!spacing_is_valid(h)) {
    const char *message = "in Wakefield_1d::set_hz(), hz must be a positive finite number";
    HLV::error() << message << '\n';
    throw std::invalid_argument(message);
  }
  hz = h;
}

// A NaN node would turn the force of every particle behind it into NaN, and so lose them;
// a spacing of 0, below 0 or NaN would read no node behind the source (a wake of 0).
template <typename MESH>
void Wakefield_1d<MESH>::check_tables() const
{
  for (const MESH *W : {&W_transv, &W_long})
    for (size_t k = 0; k < W->size(); ++k)
      if (!std::isfinite(W->data()[k]))
        HLV::fail_construction("in Wakefield_1d(), the wake tables must hold finite numbers");
  if (!spacing_is_valid(hz))
    HLV::fail_construction("in Wakefield_1d(), hz must be a positive finite number");
}

template class Wakefield_1d<Mesh1d_LINT>;
template class Wakefield_1d<Mesh1d_CINT>;
