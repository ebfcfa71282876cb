#pragma once
// The two 3-D transforms of a doubled mesh, real to half spectrum and back, planned with
// the process's thread count under the planner lock shared by every FFTW plan of the
// process.  Both plans, or none: a failed plan leaves both null.
#include "core/FFTW.hh"
#include "src-numtools/TMesh3d.hh"
#include "src-numtools/fftwAllocator.hh"

#include <fftw3.h>

#include <complex>

class MeshTransforms {
public:
  using RealMesh = TMesh3d<double, fftwAllocator<double>>;
  using ComplexMesh = TMesh3d<std::complex<double>, fftwAllocator<std::complex<double>>>;

  MeshTransforms() = default;
  MeshTransforms(const MeshTransforms &) = delete;
  MeshTransforms &operator=(const MeshTransforms &) = delete;
  ~MeshTransforms() { release(); }

  // Plans real -> spectrum and spectrum -> real between the two meshes (FFTW_MEASURE
  // overwrites them); returns whether both plans were made.
  bool plan(RealMesh &real, ComplexMesh &spectrum, unsigned flags);
  void release();
  bool ready() const { return r2c != nullptr; }

  fftw_plan r2c = nullptr, c2r = nullptr;

private:
  HLV::FFTWPlanOwner owner;
};
