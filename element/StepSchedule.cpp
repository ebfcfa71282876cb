#include "element/StepSchedule.hh"

#include <algorithm>
#include <cmath>
#include <numeric>

Fraction Fraction::simplified() const
{
  int64_t n = numerator, d = denominator;
  if (d < 0) {
    n = -n;
    d = -d;
  }
  if (d == 0)
    return Fraction{1, 0};
  if (n == 0)
    return Fraction{0, 1};
  const int64_t g = std::gcd(n, d);   // Euclid's algorithm, on |n| and d
  return Fraction{n / g, d / g};
}

int64_t StepSchedule::number_of_steps(int64_t nsteps, int64_t cfx_nsteps, int64_t sc_nsteps, int64_t tt_nsteps)
{
  return std::max({nsteps, cfx_nsteps, sc_nsteps, tt_nsteps, int64_t(1)});
}

StepSchedule::StepSchedule(int64_t N, double L, bool backward) : N(std::max(N, int64_t(1))), L(L), backward(backward) {}

void StepSchedule::add(StepEvent::Kind kind, int64_t m)
{
  if (!(m > 0))
    return;
  m = std::min(m, N);
  const int64_t U = N / m, D = (2 * N) / m;
  const Fraction first = Fraction{U, D}.simplified();
  const Fraction last = Fraction{first.denominator - first.numerator, first.denominator}.simplified();
  kinds.push_back(Kind{kind, m, first, last});
}

// Event i of a kind scheduled m times falls on step N*i/m (integer division), a different
// step for each i since m <= N.
int64_t StepSchedule::next_step(int64_t k) const
{
  int64_t next = N;
  for (const Kind &c : kinds) {
    const int64_t i = ((k + 1) * c.m + N - 1) / N;   // the first with N*i/m > k
    if (i <= c.m)
      next = std::min(next, (N * i) / c.m);
  }
  return next;
}

void StepSchedule::events_at(int64_t k, std::vector<StepEvent> &events) const
{
  events.clear();
  if (k == 0 || k == N)
    events.push_back(StepEvent{StepEvent::MARKER, Fraction{0, 1}, 0.0});
  for (const Kind &c : kinds) {
    const int64_t i = (k * c.m + N - 1) / N;   // the first with N*i/m >= k
    if (i > c.m || (N * i) / c.m != k)
      continue;
    const int64_t interval = (N * (i + 1)) / c.m - k;
    const double length = Fraction{interval, N}.simplified().of(L);
    const Fraction weight = i == 0 ? c.first : i == c.m ? c.last : Fraction{1, 1};
    events.push_back(StepEvent{c.kind, weight, backward ? -length : length});
  }
}

namespace {

// int(N S / L), where an S that falls short of a multiple of L/N only by the rounding of
// its summed element lengths counts as reaching it.  No count without a length.
int count_at(int N, double S, double L)
{
  if (!(L > 0.0))
    return 0;
  const double q = N * S / L;
  return static_cast<int>(q + std::fabs(q) * 1e-12);
}

} // namespace

BoundarySchedule::BoundarySchedule(int N, std::span<const double> ends, double L, bool backward)
  : after(ends.size(), 0)
{
  if (N <= 0 || !(L > 0.0))
    return;
  std::vector<double> positions{0.0};
  int reached = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    const int k = count_at(N, ends[i], L);
    if (k > reached) {
      reached = k;
      after[i] = 1;
      positions.push_back(ends[i]);
    }
  }
  const size_t m = positions.size() - 1;
  for (size_t j = 0; j <= m; ++j) {
    const double before = positions[j == 0 ? 0 : j - 1];
    const double next = positions[j == m ? m : j + 1];
    const double length = m == 0 ? 0.0 : (next - before) / 2.0;
    lengths.push_back(backward ? -length : length);
  }
}
