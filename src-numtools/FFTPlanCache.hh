#pragma once
// One-dimensional complex discrete Fourier transforms through FFTW, with one plan per
// length and direction made once and reused by every caller.  FFTW's planner is not
// thread-safe: every plan of the process, of any rank, is made while holding
// fftw_planner_mutex(); executing a finished plan needs no lock.
#include <complex>
#include <cstddef>
#include <mutex>

enum class FFTDirection { Forward, Backward };

// The process-wide lock around FFTW plan creation and destruction.
std::mutex &fftw_planner_mutex();

// Holds the planner lock, with FFTW's planner set to `nthreads` threads for the plans made
// (or destroyed) in its scope, and gives back the planner's previous thread count on exit.
class FFTWPlannerScope {
public:
  explicit FFTWPlannerScope(size_t nthreads);
  ~FFTWPlannerScope();
  FFTWPlannerScope(const FFTWPlannerScope &) = delete;
  FFTWPlannerScope &operator=(const FFTWPlannerScope &) = delete;

private:
  std::lock_guard<std::mutex> lock;
  int previous_threads;
};

// out[k] = sum_j in[j] exp(-+2 pi i j k / n), unnormalised, on the calling thread.  in and
// out hold n values each and must not overlap; in is not modified.
void fft_c2c(const std::complex<double> *in, std::complex<double> *out, size_t n,
             FFTDirection direction);
