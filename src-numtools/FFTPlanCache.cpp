#include "src-numtools/FFTPlanCache.hh"

#include <fftw3.h>

#include <algorithm>
#include <climits>

#include <map>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

std::mutex &fftw_planner_mutex()
{
  static std::mutex m;
  return m;
}

FFTWPlannerScope::FFTWPlannerScope(size_t nthreads)
  : lock(fftw_planner_mutex()), previous_threads(fftw_planner_nthreads())
{
  fftw_plan_with_nthreads(static_cast<int>(nthreads == 0 ? 1 : std::min<size_t>(nthreads, INT_MAX)));
}

FFTWPlannerScope::~FFTWPlannerScope() { fftw_plan_with_nthreads(previous_threads); }

namespace {

// Plans live until the process ends: the cache is never destroyed, so no plan is freed
// after FFTW's own clean-up has run at exit.
struct PlanCache {
  std::shared_mutex lookup;
  std::map<std::pair<size_t, int>, fftw_plan> plans;

  fftw_plan find(size_t n, int sign)
  {
    std::shared_lock<std::shared_mutex> lock(lookup);
    const auto it = plans.find({n, sign});
    return it == plans.end() ? nullptr : it->second;
  }
};

PlanCache &plan_cache()
{
  static PlanCache *cache = new PlanCache;
  return *cache;
}

// Unaligned and input-preserving, so that the plan runs on any pair of distinct arrays.
// Always single-threaded: the transforms run on the calling thread whatever thread count
// the process-wide planner has been given for the large 3-D transforms.
fftw_plan make_plan(size_t n, int sign)
{
  const int planner_threads = fftw_planner_nthreads();
  if (planner_threads > 1)
    fftw_plan_with_nthreads(1);
  fftw_complex *in = fftw_alloc_complex(n), *out = fftw_alloc_complex(n);
  fftw_plan plan = nullptr;
  if (in && out) {
    fftw_iodim64 dim{static_cast<ptrdiff_t>(n), 1, 1};
    plan = fftw_plan_guru64_dft(1, &dim, 0, nullptr, in, out, sign,
                                FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_PRESERVE_INPUT);
  }
  fftw_free(in);
  fftw_free(out);
  if (planner_threads > 1)
    fftw_plan_with_nthreads(planner_threads);
  if (!plan)
    throw std::runtime_error("FFTW cannot plan a transform of length " + std::to_string(n));
  return plan;
}

fftw_plan plan_for(size_t n, int sign)
{
  PlanCache &cache = plan_cache();
  if (fftw_plan plan = cache.find(n, sign))
    return plan;
  std::lock_guard<std::mutex> planner(fftw_planner_mutex());
  if (fftw_plan plan = cache.find(n, sign))
    return plan;
  fftw_plan plan = make_plan(n, sign);
  std::unique_lock<std::shared_mutex> lock(cache.lookup);
  cache.plans.emplace(std::make_pair(n, sign), plan);
  return plan;
}

} // namespace

void fft_c2c(const std::complex<double> *in, std::complex<double> *out, size_t n,
             FFTDirection direction)
{
  if (n == 0)
    return;
  const int sign = direction == FFTDirection::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
  // The plan preserves its input, so reading from const storage is safe.
  fftw_execute_dft(plan_for(n, sign),
                   reinterpret_cast<fftw_complex *>(const_cast<std::complex<double> *>(in)),
                   reinterpret_cast<fftw_complex *>(out));
}
