// The moments kernel of Bunch6d_info_blocks.cpp for the alive particles of a block, in the
// AVX-512 instructions themselves: the same values, the same sums in the same lanes and
// order, so the same bits.  What the compiler's vector types could not say, and what the
// portable kernel spent most of its instructions on:
//   * a record's two cache lines become lanes in two steps of shuffles, not three: the
//     loads put the halves of two records side by side;
//   * the kept extents' values leave in one compressed store per extent and group, where
//     one store per value, each at a count carried from the one before, took a quarter of
//     the kernel's time;
//   * the sums stay in registers (no group of values stored and read back).
#include "beam/Bunch6d_info_lanes.hh"

#include <immintrin.h>

#include <limits>

// The headers above are built for the baseline instruction set, the inline functions that
// they define included, wherever the linker takes those from.  Only this file's own
// functions below use AVX-512, and the kernel runs only where avx512_runs().
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,popcnt")
// The compiler's own intrinsics start some vectors undefined on purpose (the upper half of
// a widened one), which its flow analysis then reports as used before set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace bunch6d_stats {

namespace {

// Two records' halves side by side: 32 bytes at low, then 32 bytes at high.
[[gnu::always_inline]] inline __m512d halves(const char *low, const char *high)
{
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(reinterpret_cast<const double *>(low))),
                            _mm256_loadu_pd(reinterpret_cast<const double *>(high)), 1);
}

// c[j] = value j of the cache line `offset` bytes into each of the records p[0 … 7] (lane
// l: record min(l, m − 1)).  Records 0 and 2, 1 and 3, 4 and 6, 5 and 7 are loaded side by
// side; unpacking pairs them (0 with 1, 2 with 3, …), and whole 128-bit quarters then
// come together in record order.
[[gnu::always_inline]] inline void transpose(const Particle *p, size_t m, size_t offset, __m512d (&c)[lanes])
{
  const char *r[lanes];
  for (size_t l = 0; l < lanes; ++l)
    r[l] = reinterpret_cast<const char *>(p + (l < m ? l : m - 1)) + offset;
  for (size_t h = 0; h < 2; ++h) {
    const size_t o = h * lanes / 2 * sizeof(double);
    const __m512d t0 = halves(r[0] + o, r[2] + o), t1 = halves(r[1] + o, r[3] + o);
    const __m512d t2 = halves(r[4] + o, r[6] + o), t3 = halves(r[5] + o, r[7] + o);
    const __m512d u0 = _mm512_unpacklo_pd(t0, t1), u1 = _mm512_unpackhi_pd(t0, t1);
    const __m512d u2 = _mm512_unpacklo_pd(t2, t3), u3 = _mm512_unpackhi_pd(t2, t3);
    // Quarters 0 and 2 of each (values 4h and 4h + 1), then quarters 1 and 3 (4h + 2, 4h + 3).
    c[4 * h] = _mm512_shuffle_f64x2(u0, u2, 0x88);
    c[4 * h + 1] = _mm512_shuffle_f64x2(u1, u3, 0x88);
    c[4 * h + 2] = _mm512_shuffle_f64x2(u0, u2, 0xDD);
    c[4 * h + 3] = _mm512_shuffle_f64x2(u1, u3, 0xDD);
  }
}

// The lanes whose values lie where a plain root is the overflow-free form's, to the bit.
[[gnu::always_inline]] inline __mmask8 plain(__m512d v)
{
  return _mm512_cmp_pd_mask(v, _mm512_set1_pd(hypot_detail::plain_root_lowest), _CMP_GE_OQ) &
         _mm512_cmp_pd_mask(v, _mm512_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ);
}

// The particle_values of the group of m particles at p (lanes beyond m repeat the last
// one), as the portable kernel makes them; returns the lanes of alive particles.  m is
// `lanes` for every group but a block's last: the records' addresses are then fixed
// offsets from p.
template <bool whole>
[[gnu::always_inline]] inline __mmask8 group_values(const Particle *p, size_t m, __m512d (&v)[count])
{
  if constexpr (whole)
    m = lanes;
  __m512d a[lanes], b[lanes];
  transpose(p, m, 0, a);
  transpose(p, m, lanes * sizeof(double), b);
  const __m512d xp_ = a[at_xp], yp_ = a[at_yp], mass_ = a[at_mass], Pc_ = b[at_Pc];
  const __m512d slopes =
      _mm512_add_pd(_mm512_add_pd(_mm512_set1_pd(1000.0 * 1000.0), _mm512_mul_pd(xp_, xp_)), _mm512_mul_pd(yp_, yp_));
  const __m512d energy = _mm512_add_pd(_mm512_mul_pd(mass_, mass_), _mm512_mul_pd(Pc_, Pc_));
  const __m512d k = _mm512_div_pd(Pc_, _mm512_sqrt_pd(slopes));
  // Particle::is_valid, in the group.
  const __mmask8 alive = _mm512_cmp_pd_mask(b[at_S_lost], b[at_S_lost], _CMP_UNORD_Q) &
                         _mm512_cmp_pd_mask(b[at_lifetime], _mm512_setzero_pd(), _CMP_GT_OQ) &
                         __mmask8((1u << m) - 1);
  v[x] = a[at_x], v[xp] = xp_, v[y] = a[at_y], v[yp] = yp_, v[t] = a[at_t];
  v[E] = _mm512_sqrt_pd(energy);
  v[Px] = _mm512_mul_pd(xp_, k), v[Py] = _mm512_mul_pd(yp_, k), v[Pz] = _mm512_mul_pd(k, _mm512_set1_pd(1000.0));
  v[Pc] = Pc_, v[mass] = mass_;
  v[Sx] = b[at_Sx], v[Sy] = b[at_Sy], v[Sz] = b[at_Sz], v[N] = a[at_N];
  // A hypotenuse beyond the plain roots (never at a beam's magnitudes) from the particle's
  // own values.  The slopes' sum is at least 10^6 unless NaN: only its upper bound is asked.
  const __mmask8 plain_slopes =
      _mm512_cmp_pd_mask(slopes, _mm512_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ);
  for (unsigned odd = alive & ~(plain_slopes & plain(energy)); odd != 0; odd &= odd - 1) {
    const unsigned l = unsigned(__builtin_ctz(odd));
    double w[count];
    particle_values(p[l], w);
    for (size_t j = 0; j < count; ++j)
      v[j] = _mm512_mask_mov_pd(v[j], __mmask8(1u << l), _mm512_set1_pd(w[j]));
  }
  return alive;
}

// ExtentCollector::add for the alive particles of a group in order, from their x and y:
// the lanes' maxima, and the values at or above the thresholds (or NaN) after the count[e]
// kept so far, extent e's at at[e · stride …].  The slots past the kept values are
// scratch: add() leaves the last value not kept there, this kernel whatever its
// compressed stores bring.
[[gnu::always_inline]] inline void keep_group(__m512d x_, __m512d y_, __mmask8 alive, double *at, size_t stride,
                                              const __m512d (&threshold)[3], uint32_t (&count)[3],
                                              __m512d (&most)[3])
{
  const __m512d value[3] = {_mm512_add_pd(_mm512_mul_pd(x_, x_), _mm512_mul_pd(y_, y_)), _mm512_abs_pd(x_),
                            _mm512_abs_pd(y_)};
  for (size_t e = 0; e < 3; ++e) {
    // value > most ? value : most: the maximum instruction gives its second operand when
    // the first is NaN or both are equal.
    most[e] = _mm512_mask_max_pd(most[e], alive, value[e], most[e]);
    const __mmask8 kept = _mm512_mask_cmp_pd_mask(alive, value[e], threshold[e], _CMP_NLT_UQ);
    const uint32_t n = uint32_t(__builtin_popcount(kept));
    _mm512_mask_storeu_pd(at + e * stride + count[e], __mmask8((1u << n) - 1), _mm512_maskz_compress_pd(kept, value[e]));
    count[e] += n;
  }
}

// How far ahead of its sums the kernel asks for the records' lines (as the portable one).
constexpr size_t ahead = 4 * lanes;

// The block's groups are kept after its sums, not in their loop: the keeping's
// compressions and the sums' shuffles share one port, and the block's own size is then
// known before any value is kept.
template <bool keeps>
Block moments_of(const Particle *p, size_t n, ExtentCollector::BlockKeep *keep, std::span<const Particle> following)
{
  size_t first = 0;
  while (first < n && !p[first].is_valid())
    ++first;
  if (first == n)
    return Block();
  // The block's first alive particle is the origin of every lane.
  double origin[count];
  particle_values(p[first], origin);
  constexpr size_t pairs = LaneSums::pairs;
  __m512d deviation[count], var[Pc + 1], cov[pairs], most[3];
  for (__m512d &s : deviation)
    s = _mm512_setzero_pd();
  for (__m512d &s : var)
    s = _mm512_setzero_pd();
  for (__m512d &s : cov)
    s = _mm512_setzero_pd();
  for (__m512d &s : most)
    s = _mm512_set1_pd(ExtentCollector::Kept::none);
  ExtentCollector::BlockKeep kept = keeps ? *keep : ExtentCollector::BlockKeep();
  StoredGroups *const stored = keeps ? &stored_groups() : nullptr;
  size_t chosen = 0;
  for (size_t i0 = first / lanes * lanes; i0 < n; i0 += lanes) {
    if (i0 + ahead < n)
      for (size_t l = 0; l < lanes; ++l)
        prefetch(p + i0 + ahead + l);
    prefetch_following(following, i0);
    const size_t m = n - i0 < lanes ? n - i0 : lanes;
    __m512d v[count];
    const __mmask8 alive = m == lanes ? group_values<true>(p + i0, m, v) : group_values<false>(p + i0, m, v);
    chosen += size_t(__builtin_popcount(alive));
    // A lane not alive adds exactly nothing: +0, whatever its values.
    __m512d d[count];
    for (size_t j = 0; j < count; ++j)
      d[j] = _mm512_maskz_sub_pd(alive, v[j], _mm512_set1_pd(origin[j]));
    for (size_t j = 0; j < count; ++j)
      deviation[j] = _mm512_add_pd(deviation[j], d[j]);
    for (size_t j = 0; j <= Pc; ++j)
      var[j] = _mm512_add_pd(var[j], _mm512_mul_pd(d[j], d[j]));
    for (size_t r = 0, q = 0; r < 6; ++r)
      for (size_t c = r + 1; c < 6; ++c, ++q)
        cov[q] = _mm512_add_pd(cov[q], _mm512_mul_pd(d[r], d[c]));
    if constexpr (keeps) {
      _mm512_store_pd(stored->x + i0, v[x]);
      _mm512_store_pd(stored->y + i0, v[y]);
      stored->mask[i0 / lanes] = alive;
    }
  }
  LaneSums sums;
  for (size_t j = 0; j < count; ++j)
    _mm512_store_pd(sums.deviation[j], deviation[j]);
  for (size_t j = 0; j <= Pc; ++j)
    _mm512_store_pd(sums.var[j], var[j]);
  for (size_t q = 0; q < pairs; ++q)
    _mm512_store_pd(sums.cov[q], cov[q]);
  const Block block = block_of_lane_sums(sums, chosen, origin);
  if constexpr (keeps) {
    if (kept.per_rms)
      own_thresholds(block, kept.per_rms, kept.kept.threshold);
    // The counts and thresholds in locals that nothing else can reach, kept in registers.
    const __m512d threshold[3] = {_mm512_set1_pd(kept.kept.threshold[0]), _mm512_set1_pd(kept.kept.threshold[1]),
                                  _mm512_set1_pd(kept.kept.threshold[2])};
    uint32_t count[3] = {kept.kept.count[0], kept.kept.count[1], kept.kept.count[2]};
    for (size_t i0 = first / lanes * lanes; i0 < n; i0 += lanes)
      keep_group(_mm512_load_pd(stored->x + i0), _mm512_load_pd(stored->y + i0), stored->mask[i0 / lanes], kept.at,
                 kept.stride, threshold, count, most);
    std::copy(count, count + 3, kept.kept.count);
    alignas(64) double of[3][lanes];
    for (size_t e = 0; e < 3; ++e)
      _mm512_store_pd(of[e], most[e]);
    lane_maxima_into(of, kept.kept);
    *keep = kept;
  }
  return block;
}

} // namespace

Block wide_block_moments(const Particle *p, size_t n, ExtentCollector::BlockKeep *keep,
                         std::span<const Particle> following)
{
  if (!keep)
    return moments_of<false>(p, n, keep, following);
  // The stored groups hold one block: a longer run keeps its values the portable way, to
  // the same bits.
  if (n > statistics_detail::block_size)
    return lane_block_moments(p, n, nullptr, keep, following);
  return moments_of<true>(p, n, keep, following);
}

} // namespace bunch6d_stats

#pragma GCC diagnostic pop
#pragma GCC pop_options
