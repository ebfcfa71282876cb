#pragma once
// The trilinear deposition of charge and currents onto the particle-in-cell engine's
// source mesh (four values per node: the charge and the three currents), from records
// sorted by the (x, y) line of their cell: the per-record core of the deposit.
#include "core/StaticVector.hh"

#include <cstddef>
#include <cstdint>

// One charge to deposit (a particle, or its image behind a cathode): the (x, y) line and
// the z node of its cell, its offsets in the cell and its four weights; a cache line.
struct alignas(64) DepositRecord {
  uint32_t line, iz;
  double f[3];
  StaticVector<4> w;
};

// The (x, y) corners of a cell, offsets (ax, ay) from its lower corner, in the order in
// which their shares are summed into a node.
inline constexpr size_t corner_axes[4][2] = {{1, 1}, {1, 0}, {0, 1}, {0, 0}};

// Adds the share of corner c of records[order[0]], ..., records[order[n - 1]], in that
// order, to corner_mesh[c] (lines of nz nodes, line = i ny + j): to the nodes iz and
// iz + 1 of line `line + ax ny + ay`.  The same numbers whatever vector unit runs it.
void deposit_corners(StaticVector<4> *const corner_mesh[4], size_t ny, size_t nz, const DepositRecord *records,
                     const uint32_t *order, size_t n);
