#pragma once
// The two 3-D transforms of a doubled mesh, real to half spectrum and back
// (src-numtools/RealFFT3d.hh), planned between two meshes.  A spectrum mesh is written
// whole by every transform (or convolution) before anything reads it, so it is made
// without zeroing.
#include "src-numtools/RealFFT3d.hh"
#include "src-numtools/TMesh3d.hh"
#include "src-numtools/UninitialisedAllocator.hh"
#include "src-numtools/fftwAllocator.hh"

#include <complex>

class MeshTransforms : public RealFFT3d {
public:
  using RealMesh = TMesh3d<double, fftwAllocator<double>>;
  using ComplexMesh = TMesh3d<std::complex<double>, UninitialisedAllocator<std::complex<double>, fftwAllocator>>;

  // Plans real -> spectrum and spectrum -> real between the two meshes (FFTW_MEASURE
  // overwrites them); returns whether both plans were made.
  bool plan(RealMesh &real, ComplexMesh &spectrum, unsigned flags)
  {
    return RealFFT3d::plan(real.size1(), real.size2(), real.size3(), real.data(), spectrum.data(), flags);
  }
};
