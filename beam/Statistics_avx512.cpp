#include "beam/Statistics_avx512.hh"

#include <immintrin.h>

// The headers above are built for the baseline instruction set; only this file's own
// functions below use AVX-512, and they are called only where avx512_runs().
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,popcnt")
// The compiler's own intrinsics start some vectors undefined on purpose, which its flow
// analysis then reports as used before set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace statistics_avx512 {

namespace {

constexpr size_t lanes = 8;
// The kept values have left the caches by the time they are selected among: their lines
// are asked for this far ahead (values, one line per group).
constexpr size_t ahead = 16 * lanes;

// The values v[i … i+7] (those before m), the lanes at or above floor among them and
// their bins.
struct Group {
  __m512d value;
  __mmask8 in_block, in;
  __m512i bin;
};

[[gnu::always_inline]] inline Group group_at(const double *v, size_t i, size_t m, __m512d floor, __m512i base,
                                             __m128i by)
{
  Group g;
  if (i + ahead < m)
    _mm_prefetch(reinterpret_cast<const char *>(v + i + ahead), _MM_HINT_T0);
  g.in_block = m - i >= lanes ? __mmask8(0xFF) : __mmask8((1u << (m - i)) - 1);
  g.value = _mm512_maskz_loadu_pd(g.in_block, v + i);
  g.in = _mm512_mask_cmp_pd_mask(g.in_block, g.value, floor, _CMP_GE_OQ);
  // order_key: the sign bit flipped for positive values, all bits for negative ones.
  const __m512i bits = _mm512_castpd_si512(g.value);
  const __m512i flip = _mm512_or_si512(_mm512_srai_epi64(bits, 63), _mm512_set1_epi64(INT64_MIN));
  g.bin = _mm512_srl_epi64(_mm512_sub_epi64(_mm512_xor_si512(bits, flip), base), by);
  return g;
}

} // namespace

bool count_bins(const double *v, size_t m, double floor, uint64_t base, int by, uint32_t *h, size_t bins)
{
  const __m512d f = _mm512_set1_pd(floor);
  const __m512i b = _mm512_set1_epi64(int64_t(base));
  const __m128i shift = _mm_cvtsi32_si128(by);
  // Lane l of a value left out counts in spare count l: no branch on which values are in,
  // and no run of them waits on one count.
  const __m512i spare = _mm512_add_epi64(_mm512_set1_epi64(int64_t(bins)), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
  alignas(64) uint64_t bin[lanes];
  for (size_t i = 0; i < m; i += lanes) {
    const Group g = group_at(v, i, m, f, b, shift);
    if (_mm512_mask_cmp_pd_mask(g.in_block, g.value, g.value, _CMP_UNORD_Q))
      return false;
    _mm512_store_si512(bin, _mm512_mask_mov_epi64(spare, g.in, g.bin));
    for (size_t l = 0; l < lanes; ++l)
      ++h[bin[l]];
  }
  return true;
}

void gather_bins(const double *v, size_t m, double floor, uint64_t base, int by, const size_t *bin_of_part,
                 std::vector<double> *parts)
{
  const __m512d f = _mm512_set1_pd(floor);
  const __m512i b = _mm512_set1_epi64(int64_t(base));
  const __m128i shift = _mm_cvtsi32_si128(by);
  const __m512i target[3] = {_mm512_set1_epi64(int64_t(bin_of_part[0])), _mm512_set1_epi64(int64_t(bin_of_part[1])),
                             _mm512_set1_epi64(int64_t(bin_of_part[2]))};
  for (size_t i = 0; i < m; i += lanes) {
    const Group g = group_at(v, i, m, f, b, shift);
    __mmask8 hit[3];
    for (size_t j = 0; j < 3; ++j)
      hit[j] = _mm512_mask_cmpeq_epi64_mask(g.in, g.bin, target[j]);
    // The bins gathered hold a few values in a thousand: a group seldom has any.
    if ((hit[0] | hit[1] | hit[2]) == 0)
      continue;
    for (size_t l = 0; l < lanes; ++l)
      for (size_t j = 0; j < 3; ++j)
        if (hit[j] >> l & 1)
          append(parts[j], v[i + l]);
  }
}

} // namespace statistics_avx512

#pragma GCC diagnostic pop
#pragma GCC pop_options
