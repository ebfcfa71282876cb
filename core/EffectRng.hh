#pragma once
// Random numbers for the collective effects that scatter, straggle or radiate: one
// generator per chunk of a parallel loop, each seeded afresh at every kick from the global
// engine, in chunk order, with one raw draw each (under the engine's lock, so that no
// other thread's draw falls in between).  A kick then repeats bit for bit for a given seed
// and chunk count, whatever the timing of the threads, and the global engine advances by
// exactly `chunks` draws per kick.  The chunk count is the thread count read once at the
// start of the call (0 read as 1); chunk k of parallel_for over the same count draws from
// generator k only.
//
//   rng.reseed(nthreads);
//   parallel_for(nthreads, size_t(0), n, [&](size_t chunk, size_t i0, size_t i1) {
//     EffectRng::Stream &g = rng[chunk];
//     for (size_t i = i0; i < i1; ++i) F(i, 0) = sigma * g.normal();
//   });
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// Two independent standard normal deviates by Marsaglia's polar method, from pairs of
// uniform deviates g.uniform() in [0, 1) drawn until one falls inside the unit circle.
template <class Generator>
void polar_normal_pair(Generator &g, double &a, double &b)
{
  double x, y, r2;
  do {
    x = 2.0 * g.uniform() - 1.0;
    y = 2.0 * g.uniform() - 1.0;
    r2 = x * x + y * y;
  } while (!(r2 < 1.0) || r2 == 0.0);
  const double f = std::sqrt(-2.0 * std::log(r2) / r2);
  a = x * f;
  b = y * f;
}

class EffectRng {
public:
  class Stream {
  public:
    void seed(uint32_t s) { engine.seed(s); }
    // u in [0, 1) from two consecutive 32-bit outputs, a + b 2^32 scaled by 2^-64 (a
    // result that rounds up to 1 is replaced by the largest double below 1).
    double uniform()
    {
      const uint64_t a = engine(), b = engine();
      const double u = (double(a) + double(b) * 4294967296.0) * 0x1p-64;
      return u < 1.0 ? u : 0x1.fffffffffffffp-1;
    }
    // A standard normal deviate by Marsaglia's polar method, from a fresh pair of uniform
    // deviates each time (the second value of a pair is not kept): a deviate then depends
    // only on the draws made for it.
    double normal();
    std::mt19937 &generator() { return engine; }

  private:
    std::mt19937 engine;
  };

  EffectRng() = default;
  explicit EffectRng(size_t chunks) { reseed(chunks); }

  // Seeds max(chunks, 1) generators from the global engine, in order; storage grows only.
  void reseed(size_t chunks);
  size_t size() const { return count; }
  // The generator of chunk k (k < size()).
  Stream &operator[](size_t k) { return streams[k]; }

private:
  std::vector<Stream> streams;
  size_t count = 0;
};
