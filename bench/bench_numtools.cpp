// Throughput of the two innermost numerical operations of tracking: tricubic evaluation
// of a 64^3 field mesh (value and gradient) and the truncated product of power series.
#include "src-numtools/TMesh3d.hh"
#include "src-numtools/TPSA.hh"

#include <benchmark/benchmark.h>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Times tricubic interpolation and power-series arithmetic with Google Benchmark. The mesh
// benchmarks hand run_points a lambda, which it calls on points from random_points and on one
// mesh, built on first use and shared afterwards. The series benchmarks instead repeat one
// operation on two fixed operands. One loop iteration counts as one item.
const TMesh3d_CINT<double> &field_mesh()
{
  static const TMesh3d_CINT<double> mesh = [] {
    TMesh3d_CINT<double> m(64, 64, 64);
    for (size_t i = 0; i < 64; ++i)
      for (size_t j = 0; j < 64; ++j)
        for (size_t k = 0; k < 64; ++k) m.elem(i, j, k) = std::sin(0.1 * i) * std::cos(0.07 * j) + 0.01 * k;
    return m;
  }();
  return mesh;
}

// Packs the points as consecutive x, y, z triples; the fixed seed repeats the same sequence in
// each run.
std::vector<double> random_points(size_t n)
{
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> u(0, 63);
  std::vector<double> p(3 * n);
  for (auto &x : p) x = u(gen);
  return p;
}

template <typename Eval>
void run_points(benchmark::State &state, Eval eval)
{
  const auto &mesh = field_mesh();
  const std::vector<double> p = random_points(4096);
  size_t n = 0;
  for (auto _ : state) {
    // Cycles through the 4096 points: n = 4095 gives i = 12285, whose triple ends at 12287, the
    // last element of p, and n = 4096 wraps to 0.
    const size_t i = 3 * (n++ % 4096);
    benchmark::DoNotOptimize(eval(mesh, p[i], p[i + 1], p[i + 2]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_TricubicValue(benchmark::State &state)
{
  run_points(state, [](const auto &m, double x, double y, double z) { return m(x, y, z); });
}
BENCHMARK(BM_TricubicValue);

void BM_TricubicDerivX(benchmark::State &state)
{
  run_points(state, [](const auto &m, double x, double y, double z) { return m.deriv_x(x, y, z); });
}
BENCHMARK(BM_TricubicDerivX);

template <typename Series>
void BM_PowerSeriesProduct(benchmark::State &state)
{
  Series a(1.2, 0), b(0.7, 1);
  a *= Series(-0.3, 2);
  for (auto _ : state) {
    // Makes the compiler assume a may have changed, so the product cannot be computed once and
    // hoisted out of the loop.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(a * b);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PowerSeriesProduct<TPSA<3, 6>>);
BENCHMARK(BM_PowerSeriesProduct<TPSA<2, 6>>);

// Same scheme as the product, but a stays as constructed, without the extra factor.
void BM_PowerSeriesQuotient(benchmark::State &state)
{
  TPSA<3, 6> a(1.2, 0), b(0.7, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(a / b);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PowerSeriesQuotient);

} // namespace

BENCHMARK_MAIN();
