#pragma once
// The points of a block of particles at one time, and the fields there, as structure of
// arrays: one call of an element's field for the whole block instead of a virtual call per
// particle, its per-call constants (table pointers, strengths, the phase of an RF field)
// taken once per block.  Units as Element::get_field: x, y, z [mm], E [V/m], B [T].
#include "core/StaticVector.hh"

#include <cstddef>

struct FieldBlock {
  static constexpr size_t capacity = 64;

  size_t n = 0;   // points held, at most `capacity`
  alignas(64) double x[capacity], y[capacity], z[capacity];
  alignas(64) double Ex[capacity], Ey[capacity], Ez[capacity];
  alignas(64) double Bx[capacity], By[capacity], Bz[capacity];

  void set_field(size_t k, const StaticVector<3> &E, const StaticVector<3> &B)
  {
    Ex[k] = E[0], Ey[k] = E[1], Ez[k] = E[2];
    Bx[k] = B[0], By[k] = B[1], Bz[k] = B[2];
  }
};
