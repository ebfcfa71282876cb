#pragma once
// Small maps and particles shared by the RF tests.
#include "beam/Particle.hh"
#include "core/Messages.hh"
#include "src-numtools/TMesh1d.hh"
#include "src-numtools/TMesh3d.hh"

#include <complex>
#include <functional>
#include <iostream>
#include <sstream>

namespace rf_test {

inline Particle proton(double Pc, double t = 0.0)
{
  Particle p(0, 0, 0, 0, t, Pc);
  p.mass = 938.272;
  p.Q = 1.0;
  p.N = 1.0;
  return p;
}

// nx x ny x nz nodes of f(i, j, k).
inline ComplexMesh3d mesh3(size_t nx, size_t ny, size_t nz,
                           const std::function<std::complex<double>(size_t, size_t, size_t)> &f)
{
  ComplexMesh3d m(nx, ny, nz);
  for (size_t i = 0; i < nx; ++i)
    for (size_t j = 0; j < ny; ++j)
      for (size_t k = 0; k < nz; ++k) m.elem(i, j, k) = f(i, j, k);
  return m;
}

inline ComplexMesh1d mesh1(size_t n, const std::function<std::complex<double>(size_t)> &f)
{
  ComplexMesh1d m(n);
  for (size_t k = 0; k < n; ++k) m.elem(k) = f(k);
  return m;
}

// What the library writes to the log stream while alive.
struct LogCapture {
  std::ostringstream text;
  std::streambuf *old;
  LogCapture() : old(std::clog.rdbuf(text.rdbuf()))
  {
    HLV::warning(0);
    HLV::error(0);
  }
  ~LogCapture() { std::clog.rdbuf(old); }
};

} // namespace rf_test
