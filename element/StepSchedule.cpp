#include "element/StepSchedule.hh"

#include <algorithm>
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

StepSchedule::StepSchedule(int64_t N, double L, bool backward) : N(std::max(N, int64_t(1))), L(L), backward(backward)
{
  steps[0].push_back(StepEvent{StepEvent::MARKER, Fraction{0, 1}, 0.0});
  steps[this->N].push_back(StepEvent{StepEvent::MARKER, Fraction{0, 1}, 0.0});
}

void StepSchedule::add(StepEvent::Kind kind, int64_t m)
{
  if (!(m > 0))
    return;
  m = std::min(m, N);
  const int64_t U = N / m, D = (2 * N) / m;
  const Fraction first = Fraction{U, D}.simplified();
  const Fraction last = Fraction{first.denominator - first.numerator, first.denominator}.simplified();
  for (int64_t i = 0; i <= m; ++i) {
    const int64_t step = (N * i) / m;
    const int64_t interval = (N * (i + 1)) / m - step;
    const double length = Fraction{interval, N}.simplified().of(L);
    const Fraction weight = i == 0 ? first : i == m ? last : Fraction{1, 1};
    steps[step].push_back(StepEvent{kind, weight, backward ? -length : length});
  }
}
