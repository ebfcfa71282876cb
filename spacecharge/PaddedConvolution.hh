#pragma once
// The free convolution of four source components on an nx x ny x nz node mesh with a
// kernel mirrored about the origin of the doubled mesh (as Green's functions are), given
// by its real spectrum: the Hockney scheme, done as batches of 1-D transforms shared out
// over the thread pool instead of one 3-D transform.
//
// Zero padding is known, not transformed: the forward transforms along z and y run only
// over the lines that hold source values (a quarter and a half of the doubled mesh), and
// the inverse ones only over the lines whose results are kept (the first octant).  The
// spectral product is taken line by line between the forward and inverse transforms
// along x, while the line is in cache.  Every line goes through the same plan whatever
// thread runs it, so the result does not depend on the number of threads.
//
// The 1-D plans are made once, under the planner lock shared by every FFTW plan of the
// process, on the storage layouts they later run on (per-thread scratch from FFTW's
// allocator, and spectrum meshes from fftwAllocator, whose every line keeps the alignment
// planned for).  All of them, or none: a failed plan leaves the convolution unplanned.
#include "core/FFTW.hh"
#include "core/StaticVector.hh"
#include "spacecharge/MeshTransforms.hh"
#include "src-numtools/UninitialisedAllocator.hh"

#include <fftw3.h>

#include <complex>
#include <vector>

class PaddedConvolution {
public:
  using ComplexMesh = MeshTransforms::ComplexMesh;

  PaddedConvolution() = default;
  PaddedConvolution(const PaddedConvolution &) = delete;
  PaddedConvolution &operator=(const PaddedConvolution &) = delete;
  ~PaddedConvolution() { release(); }

  // Plans for an nx x ny x nz source mesh; `work` is a spectrum mesh of the doubled mesh
  // (overwritten by FFTW_MEASURE).  Returns whether every plan was made.
  bool plan(size_t nx, size_t ny, size_t nz, ComplexMesh &work, unsigned flags);
  void release();
  bool ready() const { return plans[0] != nullptr; }
  // A computation made for a caller that holds the interpreter (not a kick inside a run)
  // asks between its blocks whether Ctrl-C came, and ends by TrackingInterrupted when it
  // did (element/InterruptibleBlocks.hh); the outputs are then left half made.
  void set_interruptible(bool on) { interruptible = on; }

  // The spectrum of a doubled mesh that is even along every axis (element 2n - i equals
  // element i, as the Green's functions and the smoothing are): real and even too, it is
  // kept as its (nx + 1) x (ny + 1) x (nz + 1) block at the origin, the spectrum at k and
  // at 2n - k being the same.  Every value is written before it is read.
  using EvenSpectrum = std::vector<double, UninitialisedAllocator<double, fftwAllocator>>;
  // The spectrum of such a mesh: the type-I cosine transform of its block at the origin,
  // about an eighth of the work of the whole transform.  Only that block of `real` is read.
  void even_spectrum(const double *real, EvenSpectrum &spectrum);

  // phi(i, j, k)[m] = sum over the source nodes (i', j', k') of source(i', j', k')[m]
  // times the kernel at (i - i', j - j', k - k') (wrapped round the doubled mesh), for
  // m = 0 ... 3: the inverse transform of the padded source's spectrum times the kernel's
  // (a real factor per frequency), divided by 8 nx ny nz.  `work` (a spectrum mesh of the
  // doubled mesh) is overwritten.
  void convolve(const StaticVector<4> *source, const EvenSpectrum &kernel, ComplexMesh &work, StaticVector<4> *phi);

  // The spectrum of a doubled mesh even along x and y only (as the kernels of images behind
  // a plane z = 0 are): the real and imaginary parts of its (nx + 1) x (ny + 1) x (nz + 1)
  // block at the origin, each even along x and y.  The transforms along z run through the
  // process's 1-D plans, those along y and x through the cosine plans.
  struct ImageSpectrum {
    EvenSpectrum re, im;
  };
  void image_spectrum(const double *real, ImageSpectrum &spectrum);

  // As convolve, and phi(i, j, k)[m] also receives sign[m] times the sum over the source
  // nodes of source(i', j', k')[m] times the image kernel (given by its spectrum) at
  // (i - i', j - j', k + k'): the potential of the sources' images behind the plane.  The
  // image spectrum at (u, v, w) multiplies the source's at (u, v, -w), the conjugate of
  // its value at (-u, -v, w): a task takes the rows of opposite y frequencies together.
  void convolve(const StaticVector<4> *source, const EvenSpectrum &kernel, const ImageSpectrum &image,
                const double (&sign)[4], ComplexMesh &work, StaticVector<4> *phi);

private:
  using Complex = std::complex<double>;
  // Written whole by each task before it is read, so made unwritten: its pages are first
  // touched by the thread that uses it, inside the blocks.
  template <typename T>
  using ScratchVector = std::vector<T, UninitialisedAllocator<T, fftwAllocator>>;
  struct Scratch {
    ScratchVector<double> lines;     // ny real z lines of 2 nz values
    ScratchVector<Complex> slab;     // an (x, z) slab: 2 nx x (nz + 1)
    ScratchVector<Complex> mirror_slab;   // the slab of the opposite y frequency
  };
  enum Plan { z_forward, y_forward, x_forward, x_inverse, y_inverse, z_inverse, z_even, y_even, x_even, n_plans };

  // The thread count of one call, read once, with a scratch for each of its threads.
  size_t prepare_scratch();
  // Component m's transforms of x plane i on `thread`'s scratch: forward along z and y,
  // or back.
  void forward_plane(size_t thread, const StaticVector<4> *source, size_t m, Complex *hat, size_t i);
  void inverse_plane(size_t thread, Complex *hat, size_t m, StaticVector<4> *phi, size_t i);
  // Along x for every y row: forward, times the kernel, and back.
  void along_x(size_t nthreads, const double *kernel, Complex *hat);
  // The same with the images' term of component sign.
  void along_x_with_images(size_t nthreads, const double *kernel, const ImageSpectrum &image, double sign,
                           Complex *hat);
  // The cosine transforms along y and x of an even block, in place.
  void even_xy(size_t nthreads, double *block);
  // The convolution of the four components, `along` doing the work along x of component m.
  template <typename Along>
  void convolve_components(const StaticVector<4> *source, ComplexMesh &work, StaticVector<4> *phi, Along along);
  Scratch &scratch(size_t thread) { return scratches[thread]; }
  template <typename Body>
  void run_blocks(size_t nthreads, size_t n_blocks, Body body) const;

  size_t nx = 0, ny = 0, nz = 0;
  fftw_plan plans[n_plans] = {};
  std::vector<Scratch> scratches;   // one per thread, grown with the thread count
  bool interruptible = false;
  HLV::FFTWPlanOwner owner;
};
