// What one element's track_beam costs per call beyond the particles' own work: the
// schedule, the loops handed to the pool, the bunch S updates and the exit aperture check.
// A lattice of 10^4 short elements pays this 10^4 times per turn.  The fair baseline is
// the same per-particle push run by one parallel loop over the same bunch and thread
// count; the ratio track_beam / baseline shows the framework's share.
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/Element.hh"
#include "element/TransportTable.hh"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

class StraightElement : public Element {
public:
  explicit StraightElement(double L) : Element(1), length(L) {}
  HLV_CONCRETE_ELEMENT(StraightElement)
  double get_length() const override { return length; }
  void track0(Particle &p, int i0, int i1, int N, size_t) const override { p.drift(length * (i1 - i0) / N); }

private:
  double length;
};

Beam beam_of(size_t n)
{
  Bunch6d b(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = b.get_particle(i);
    p.mass = 0.511, p.Q = -1, p.N = 1, p.Pc = 100, p.xp = 1e-3 * double(i % 7), p.yp = -1e-3 * double(i % 5);
  }
  return Beam(b);
}

// Seconds per call of `f`, the best of five rounds of `calls` calls.
template <typename F>
double seconds_per_call(size_t calls, F f)
{
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < calls; ++i)
      f();
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    best = std::min(best, dt.count() / double(calls));
  }
  return best;
}

void compare(size_t particles, size_t threads, bool aperture)
{
  HLV::set_number_of_threads((long long)threads);
  auto element = std::make_shared<StraightElement>(0.1);
  if (aperture)
    element->set_aperture(1.0);   // every particle stays inside; the exit check still runs
  Beam beam = beam_of(particles);
  const size_t calls = std::max<size_t>(3, 3000000 / (particles + 100));
  const double framework = seconds_per_call(calls, [&] { element->track_beam(beam); });
  const double bare = seconds_per_call(calls, [&] {
    auto &ps = beam[0].get_particles();
    parallel_for(HLV::number_of_threads, size_t(0), ps.size(), [&](size_t thread, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        if (ps[i].is_valid())
          element->track0(ps[i], 0, 1, 1, thread);
    });
  });
  std::printf("%10zu %8zu %9s %14.3f %14.3f %8.2f %14.3f\n", particles, threads, aperture ? "yes" : "no",
              framework * 1e6, bare * 1e6,
              framework / bare, (framework - bare) * 1e6);
}

} // namespace

int main()
{
  std::printf("%10s %8s %9s %14s %14s %8s %14s\n", "particles", "threads", "aperture", "track_beam us", "baseline us",
              "ratio",
              "overhead us");
  for (size_t particles : {size_t(1), size_t(1000), size_t(1000000)})
    for (size_t threads : {size_t(1), HLV::max_number_of_threads})
      for (bool aperture : {false, true})
        compare(particles, threads, aperture);
}
