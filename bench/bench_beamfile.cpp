// Saving and loading beam files of large bunches: the record moves in blocks of particle
// entries, so the time is the disk's and the packing's, not one system call per field.
#include "beam/Bunch6d.hh"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string scratch_file()
{
  return (std::filesystem::temp_directory_path() /
          ("halvetra_bench_" + std::to_string(::getpid()) + ".dat"))
    .string();
}

Bunch6d bunch_of(size_t n)
{
  Bunch6d b(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = b.get_particle(i);
    p.mass = 0.511, p.Q = -1, p.N = 1, p.x = double(i), p.Pc = 100;
    p.set_id(int(i));
  }
  return b;
}

void BM_Bunch6dSave(benchmark::State &state)
{
  const Bunch6d b = bunch_of(size_t(state.range(0)));
  const std::string path = scratch_file();
  for (auto _ : state)
    benchmark::DoNotOptimize(b.save(path.c_str()));
  std::filesystem::remove(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * (37 + 88 * state.range(0)));
}

void BM_Bunch6dLoad(benchmark::State &state)
{
  const std::string path = scratch_file();
  bunch_of(size_t(state.range(0))).save(path.c_str());
  Bunch6d b;
  for (auto _ : state)
    benchmark::DoNotOptimize(b.load(path.c_str()));
  std::filesystem::remove(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * (37 + 88 * state.range(0)));
}

} // namespace

BENCHMARK(BM_Bunch6dSave)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bunch6dLoad)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
