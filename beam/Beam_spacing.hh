#pragma once
// Placing a bunch behind the last bunch of a train: its alive particles are moved along
// one coordinate (t of a Bunch6d, Z of a Bunch6dT) so that their mean lies `spacing`
// after the alive mean of the last bunch.
#include "beam/Bunch6d_common.hh"
#include "core/Storage.hh"

#include <cstddef>
#include <utility>

namespace bunch_detail {

template <typename Bunch, typename P>
void place_after(const Bunch &last, Bunch &bunch, double spacing, double P::*coordinate)
{
  const double target = spacing + last.get_average_particle().*coordinate;
  const double mean = bunch.get_average_particle().*coordinate;
  const double shift = target - mean;
  for_each_alive(bunch.get_particles(),
                 [shift, coordinate](size_t, P &p) { p.*coordinate = shift + p.*coordinate; });
}

// train.push_back(bunch), placed behind the last bunch unless the train is empty.
template <typename Train, typename Bunch, typename P>
void append_spaced(Train &train, Bunch bunch, double spacing, double P::*coordinate)
{
  if (!train.empty())
    place_after(train.back(), bunch, spacing, coordinate);
  train.push_back(std::move(bunch));
}

// n spaced copies of the bunch, which may be one of the train's own (growing the train
// moves it, so it is copied first).  A count that no memory could hold fails at once.
template <typename Train, typename Bunch, typename P>
void append_spaced(Train &train, size_t n, const Bunch &bunch, double spacing, double P::*coordinate)
{
  HLV::require_storage(n, sizeof(Bunch) + bunch.size() * sizeof(bunch.get_particle(0)));
  const Bunch original(bunch);
  for (size_t i = 0; i < n; ++i)
    append_spaced(train, original, spacing, coordinate);
}

} // namespace bunch_detail
