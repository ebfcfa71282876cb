// Built as a block kernel (see CMakeLists.txt): no contraction into fused multiply-adds,
// so that every vector-unit clone gives the same numbers as the others.  A node's four
// values are contiguous and a cell's two nodes along z neighbours, so a record's share of
// one (x, y) corner takes one eight-lane multiply-add.
#include "spacecharge/ChargeDeposit.hh"

#include "beam/ParticleBlock.hh"

#include <cstring>

namespace {

typedef double lanes8 __attribute__((vector_size(64)));

} // namespace

HLV_BLOCK_KERNEL void deposit_corners(StaticVector<4> *const corner_mesh[4], size_t ny, size_t nz,
                                      const DepositRecord *records, const uint32_t *order, size_t n)
{
  for (size_t r = 0; r < n; ++r) {
    // The records come in line order, not memory order: fetch ahead of their use.
    if (r + 64 < n)
      __builtin_prefetch(records + order[r + 64]);
    const DepositRecord &d = records[order[r]];
    const double wx[2] = {1.0 - d.f[0], d.f[0]}, wy[2] = {1.0 - d.f[1], d.f[1]};
    const double wz0 = 1.0 - d.f[2], wz1 = d.f[2];
    const lanes8 w = {d.w[0], d.w[1], d.w[2], d.w[3], d.w[0], d.w[1], d.w[2], d.w[3]};
    for (size_t c = 0; c < 4; ++c) {
      const size_t ax = corner_axes[c][0], ay = corner_axes[c][1];
      const double wxy = wx[ax] * wy[ay], s0 = wxy * wz0, s1 = wxy * wz1;
      const lanes8 s = {s0, s0, s0, s0, s1, s1, s1, s1};
      void *nodes = corner_mesh[c] + (d.line + ax * ny + ay) * nz + d.iz;
      lanes8 pair;
      std::memcpy(&pair, nodes, sizeof pair);
      pair += w * s;
      std::memcpy(nodes, &pair, sizeof pair);
    }
  }
}
