#pragma once
// The trilinear deposition of charge and currents onto the particle-in-cell engine's
// source mesh (four values per node: the charge and the three currents), from records
// sorted by the (x, y) line of their cell: the per-record core of the deposit.
#include "core/StaticVector.hh"

#include <cstddef>
#include <cstdint>

// One charge to deposit (a particle, or its image behind a cathode): the (x, y) line and
// the z node of its cell, its offsets in the cell and its four weights.
// One cache line each.
struct alignas(64) DepositRecord {
  uint32_t line, iz;
  double f[3];
  StaticVector<4> w;
};

// Adds records[order[0]], ..., records[order[n - 1]], in that order, to the nodes of the
// lines [l0, l1) of an nx x ny x nz mesh (lines of nz nodes, line = i ny + j); nodes of
// other lines are left alone.  The same numbers whatever vector unit runs it.
void deposit_records(StaticVector<4> *mesh, size_t ny, size_t nz, const DepositRecord *records, const uint32_t *order,
                     size_t n, size_t l0, size_t l1);
