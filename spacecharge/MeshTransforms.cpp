/*
 * Makes and destroys a pair of threaded FFTW plans, real mesh to half spectrum and back, under the
 * shared planner lock.
 */
#include "spacecharge/MeshTransforms.hh"

#include "core/Settings.hh"
#include "src-numtools/FFTPlanCache.hh"

#include <algorithm>
#include <mutex>

bool MeshTransforms::plan(RealMesh &real, ComplexMesh &spectrum, unsigned flags)
{
  // Must come before the lock: release takes the same non-recursive mutex.
  release();
  std::lock_guard<std::mutex> planner(fftw_planner_mutex());
  fftw_plan_with_nthreads(int(std::clamp<size_t>(HLV::number_of_threads, 1, 1024)));
  auto *hat = reinterpret_cast<fftw_complex *>(spectrum.data());
  const int nx = int(real.size1()), ny = int(real.size2()), nz = int(real.size3());
  r2c = fftw_plan_dft_r2c_3d(nx, ny, nz, real.data(), hat, flags);
  if (r2c)
    c2r = fftw_plan_dft_c2r_3d(nx, ny, nz, hat, real.data(), flags);
  // Both plans or neither; c2r is still null from release if r2c failed.
  if (!c2r && r2c) {
    fftw_destroy_plan(r2c);
    r2c = nullptr;
  }
  return ready();
}

void MeshTransforms::release()
{
  std::lock_guard<std::mutex> planner(fftw_planner_mutex());
  if (r2c)
    fftw_destroy_plan(r2c);
  if (c2r)
    fftw_destroy_plan(c2r);
  // Nulled so that a repeated release destroys nothing twice.
  r2c = c2r = nullptr;
}
