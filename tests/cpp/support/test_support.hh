#pragma once
// Fixtures shared by the C++ tests: particle and bunch factories, a guard that restores
// the thread count, and the capture of what a call writes on the message streams.
#include "beam/Bunch6d.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"
#include "core/ShapeError.hh"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace bunch_test {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const double proton = 938.27208816;

// One proton macro-particle (N = 1) with the given coordinates.
inline Particle particle(double x, double xp, double y, double yp, double t, double Pc, int id = 0)
{
  Particle p(x, xp, y, yp, t, Pc);
  p.mass = proton;
  p.Q = 1.0;
  p.N = 1.0;
  p.set_id(id);
  return p;
}

inline Bunch6d bunch_of(const std::vector<Particle> &ps, double S = 0.0)
{
  Bunch6d b;
  b.append(ps);
  b.S = S;
  return b;
}

// Bit for bit, NaNs included.
template <typename T>
bool same_bytes(const T &a, const T &b)
{
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

} // namespace bunch_test

namespace test_support {

// Sets the thread count of the parallel loops (when given) and restores the previous one
// at the end of the scope.
class ThreadCount {
public:
  ThreadCount() = default;
  explicit ThreadCount(size_t n) { HLV::number_of_threads = n; }
  ~ThreadCount() { HLV::number_of_threads = saved; }
  ThreadCount(const ThreadCount &) = delete;
  ThreadCount &operator=(const ThreadCount &) = delete;

private:
  size_t saved = HLV::number_of_threads;
};

// What f writes on the error stream (errors and warnings).  The repeated-line filter is
// reset first, so that a line equal to one an earlier test wrote is not dropped; info
// lines on standard output are swallowed.
template <typename F>
std::string captured_errors(F f)
{
  HLV::error(0);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  f();
  testing::internal::GetCapturedStdout();
  return testing::internal::GetCapturedStderr();
}

// The text of the ShapeError that f throws (an array of the wrong shape refused), or the
// empty text when it throws none.
template <typename F>
std::string shape_error_of(F f)
{
  try {
    f();
  } catch (const ShapeError &e) {
    return e.what();
  }
  return "";
}

} // namespace test_support
