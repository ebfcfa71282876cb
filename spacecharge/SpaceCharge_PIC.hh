#pragma once
// The particle-in-cell space-charge engine.  Per velocity slice it moves the bunch into
// the slice's rest frame, deposits charge and the three currents on an Nx x Ny x Nz mesh
// around the particles, convolves them with a Green's function on the doubled mesh by
// FFTs (free of periodic images), and turns the gradients of the scalar and vector
// potentials at each particle into the lab-frame Lorentz force.  A coasting bunch's mesh
// spans its period along z, and its kernel sums the period's copies.  For a Bunch6dT a
// cathode mirror can add the image charges of a conducting plane, through a kernel
// shifted to the images' distance on the bunch's own mesh.
//
// SpaceCharge_PIC_Base holds everything but the kernel: meshes, plans, settings, the force
// computation (SpaceCharge_PIC_force.cpp), set-up (SpaceCharge_PIC_setup.cpp) and the
// parallel kernels (SpaceCharge_PIC_kernels.cpp).  SpaceCharge_PIC<G> adds the kernel kind.
//
// An engine serves one computation or set-up at a time: its own lock serialises them, so
// a script that changes an engine while a tracking run (which gives the interpreter lock
// up) uses it waits for the kick to end instead of changing the meshes under it.
#include "core/Rotation.hh"
#include "spacecharge/ChargeDeposit.hh"
#include "spacecharge/MeshTransforms.hh"
#include "spacecharge/PaddedConvolution.hh"
#include "element/SpaceCharge.hh"
#include "spacecharge/ChangeCoordinates.hh"
#include "src-numtools/GreensFunction.hh"

#include <fftw3.h>

#include <complex>
#include <cstdint>
#include <mutex>
#include <vector>

// n values from a to b, both ends exact, not accumulated from a step.
std::vector<double> linspace(size_t n, double a, double b);

class SpaceCharge_PIC_Base : public SpaceCharge {
public:
  using RealMesh = MeshTransforms::RealMesh;
  using ComplexMesh = MeshTransforms::ComplexMesh;

  // Node counts per axis: 0 becomes 16, counts below 4 are raised to 4 (error line).
  explicit SpaceCharge_PIC_Base(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16);
  SpaceCharge_PIC_Base(const SpaceCharge_PIC_Base &src);
  SpaceCharge_PIC_Base &operator=(const SpaceCharge_PIC_Base &src);
  ~SpaceCharge_PIC_Base() override;

  using SpaceCharge::compute_force;
  void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) override;
  void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) override;
  void release_scratch() override;

  // Gaussian smoothing of the kernel, width in mesh cells (0: none; a non-finite width is
  // refused with an error line).
  void set_smooth(double s);
  double get_smooth() const { return smooth; }
  void set_velocity_slices(size_t n);   // 0 becomes 1
  size_t get_velocity_slices() const { return velocity_slices; }
  // Image charges of a slice are used when the tolerance is 0 or the slice's bounding-box
  // diagonal is at least 2 max(zmin, 0) sqrt(tolerance); finite and >= 0.
  void set_mirror_charge_tolerance(double t);
  double get_mirror_charge_tolerance() const { return mirror_charge_tolerance; }

  // The cathode: the plane z = 0 of the frame at the mirror position [m here, mm held]
  // turned by the mirror rotation; particles belong on its z >= 0 side.  A NaN x switches
  // it off (set_mirror(nan, 0, 0); a new engine has none); any other value that is not
  // finite is refused with an error line.  The matrix form takes one value (as
  // set_mirror(z)) or the seven values of get_mirror (x, y, z [mm], quaternion w, x, y, z;
  // normalised); other counts throw ShapeError.
  void set_mirror(double z);
  void set_mirror(double x, double y, double z);
  void set_mirror(double x, double y, double z, double angle1, double angle2, double angle3);
  void set_mirror(const MatrixNd &M);
  MatrixNd get_mirror() const;

  // Where the last force computation spent its time [s]: the frame change, the box and the
  // deposition; the kernels and their spectra; the transforms and spectral products of the
  // four convolutions; the gather of the forces.  For benchmarks.
  struct KickTimings {
    double deposit = 0.0, green = 0.0, fft = 0.0, gather = 0.0;
  };
  KickTimings get_kick_timings() const;

  size_t get_Nx() const { return Nx; }
  size_t get_Ny() const { return Ny; }
  size_t get_Nz() const { return Nz; }

  // Allocates the meshes and plans the transforms; false when FFTW could not plan them
  // (the engine then refuses to compute).
  bool init_pic(size_t Nx, size_t Ny, size_t Nz);

protected:
  // Fills mesh_green with the kernel for the spacings and the coasting period.
  virtual void compute_green(double hx, double hy, double hz, double Lz) = 0;
  // Fills mesh_green with the kernel of the images behind the plane z = 0 of charges on a
  // mesh whose node 0 lies at height z0/2 (GreensFunction::compute_shifted_mesh).
  virtual void compute_image_green(double hx, double hy, double hz, double z0, double Lz) = 0;
  // The kernel's parameter [mm] (NaN for none): part of what decides whether the kernel
  // of the last slice can be reused.
  virtual double green_parameter() const = 0;

  GreensFunction::KernelMesh mesh_green;
  mutable std::mutex busy;

private:
  template <typename Bunch>
  void compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector);

  // One slice's box in the slice frame: node 0 at o, spacing h, scale s = 1/h per axis.
  // A coasting bunch's box spans its period along z from node 1 to node 1 + period, so
  // that nodes 0 and Nz - 1 repeat nodes period and 2 and the splines read a whole period
  // around every particle.
  struct Box {
    double o[3], L[3], h[3], s[3];
    size_t period = 0;   // cells of one period along z; 0: a bunched beam
    // The fractional node indices u of r; false outside the box.  Along z a coasting
    // bunch's positions are wrapped into its period.
    bool locate(const StaticVector<3> &r, StaticVector<3> &u) const;
  };
  // The extent and moments of a slice's positions (SpaceCharge_PIC_force.cpp), and a
  // range of positions per axis.
  struct Extent;
  struct Bounds {
    double lo[3], hi[3];
    bool inside(const StaticVector<3> &r) const;
  };
  // What the particles far from a slice receive: the sum of its deposited sources and
  // their centroid (weighted by |charge|).
  struct FarField {
    StaticVector<4> w;
    StaticVector<3> centroid;
    double weight = 0.0;
  };

  // The steps of a force computation (SpaceCharge_PIC_force.cpp): the particles read once
  // (the rows of those without a finite position, velocity and charge set to NaN), the
  // range of beta_z counted in `range` and the one slice's sums in `sums`; the frame
  // change of a slice; its extent (excluding its far outliers, and particles behind the
  // plane when `images`); the box.
  template <typename Bunch, typename Sums>
  size_t read_particles(const Bunch &bunch, const ParticleSelector &selector, MatrixNd &F, double range[2],
                        std::vector<Sums> &sums);
  template <typename Bunch>
  Extent change_frame(const Bunch &bunch, const StaticVector<3> &beta);
  Extent measure(bool images, const Bounds *within, size_t stride) const;
  std::vector<size_t> slices_to_visit(size_t n, const double range[2]) const;
  template <typename Take>
  Extent extent_of(size_t n_particles, size_t stride, Take take) const;
  bool find_outliers(Extent &extent, bool coasting);
  bool use_images(const Extent &extent) const;
  Box make_box(const Extent &extent, double period) const;

  // Kernels of one slice (SpaceCharge_PIC_kernels.cpp).
  void prepare_green_spectrum(const Box &box, double Lz);
  void prepare_image_spectrum(const Box &box, double Lz);
  template <typename Bunch>
  void deposit(const Bunch &bunch, const Box &box, bool images, MatrixNd &F);
  // The deposit's counting sort of its records by line, and the corner meshes' sums.
  void sort_records(size_t n_records, size_t n_blocks);
  void deposit_lines();
  // Along z, a coasting bunch's charge on node 1 + period belongs to node 1.
  void fold_period(const Box &box);
  void smooth_green_spectrum();
  // The four convolutions of the deposited sources with the kernel (and the images'),
  // into mesh_phi.
  void convolve_components(bool images);
  template <typename Bunch>
  void gather(const Bunch &bunch, const Box &box, const StaticVector<3> &beta, MatrixNd &F);
  // The field of the slice's sources (and images) as a point charge (a coasting bunch's:
  // as a line charge) for the particles outside the box.
  template <typename Bunch>
  void gather_far(const Bunch &bunch, const Box &box, const StaticVector<3> &beta, bool images, MatrixNd &F);
  // The lab's beta_z of particle i (slices are made along it).
  double lab_beta_z(size_t i) const
  {
    return mirror_turned ? (mirror_rotation * seen_beta[i])[2] : seen_beta[i][2];
  }
  // v, seen in the mirror's axes, in the lab's.
  StaticVector<3> lab_axes(const StaticVector<3> &v) const { return mirror_turned ? mirror_rotation * v : v; }

  void copy_settings(const SpaceCharge_PIC_Base &src);
  void apply_smooth(double s);

  size_t Nx, Ny, Nz;
  RealMesh mesh_rho;
  ComplexMesh mesh_rho_hat;
  // The spectra of the kernel (times the smoothing's) and of the smoothing, both mirrored
  // meshes: real, kept as their blocks at the origin; and of the kernel of the images.
  PaddedConvolution::EvenSpectrum green_spectrum, smooth_spectrum;
  PaddedConvolution::ImageSpectrum image_spectrum;
  TMesh3d_CINT<StaticVector<4>> mesh_phi;
  // The kernel and smoothing spectra (from mesh_green and mesh_rho), and the four
  // convolutions of mesh_source into mesh_phi with mesh_rho_hat as work space.
  PaddedConvolution convolution;

  StaticVector<3> mirror_position;
  Rotation mirror_rotation;
  double smooth = 0.0;
  double mirror_charge_tolerance = 0.01;
  size_t velocity_slices = 1;

  // The kernel spectrum in green_spectrum was made for this box, period and kernel
  // parameter (and the current smoothing); a slice with the same ones reuses it.
  // The same for the images' kernel, with the height of the mesh above the plane.
  struct GreenKey {
    double h[3], Lz, parameter, z0;
    bool valid = false;
    bool operator==(const GreenKey &o) const;
  } green_key, image_key;

  KickTimings timings;

  // Scratch of one computation, kept between calls.
  ChangeCoordinates frame;                    // the selected particles in the slice frame
  std::vector<StaticVector<4>> mesh_source;   // charge and currents on the Nx x Ny x Nz nodes
  // The shares the nodes receive from the cells of which they are the corner (1, 1),
  // (1, 0) and (0, 1) (corner_axes), all zero between kicks; mesh_source takes the (0, 0)
  // shares, then the sum.
  std::vector<StaticVector<4>> corner_source[3];
  std::vector<uint8_t> selected;              // the caller's selector, per particle
  // Per particle its velocity and (of a Bunch6dT) position as the slices see them: in the
  // lab, or with the mirror on in the mirror's frame (its origin and axes), so that no
  // later pass turns them again.
  std::vector<StaticVector<3>> seen_beta;
  std::vector<StaticVector<3>> seen_position;
  bool mirror_turned = false;   // the mirror is on and its axes are not the lab's
  // Charge Q and population N per particle, read once: the later passes need no more of
  // the (large) particle records than the general frame change reads (for a Bunch6dT,
  // none: seen_position serves its frame change).
  struct Charge {
    double Q, N;
  };
  std::vector<Charge> charges;
  std::vector<uint8_t> slice_member;         // in the current velocity slice, per particle
  std::vector<uint8_t> behind;               // behind the mirror plane, per particle
  std::vector<uint8_t> outlier;              // far from the slice's other particles, per particle
  bool any_behind = false, any_outlier = false;
  std::vector<FarField> far_blocks;          // per block of deposit records
  // The records in slot order; their slots sorted by line, stably (the sort moves four
  // bytes per record, not the record's cache line); per record slot its line (or none);
  // per block of record slots and line, where the block's next record of that line goes;
  // per line, its first record.
  std::vector<DepositRecord> slot_records;
  std::vector<uint32_t> record_order;
  std::vector<uint32_t> record_line;
  std::vector<size_t> block_cursor, line_start;
};

inline bool SpaceCharge_PIC_Base::Box::locate(const StaticVector<3> &r, StaticVector<3> &u) const
{
  for (int a = 0; a < 3; ++a) {
    const double d = r[a] - o[a];
    if (a == 2 && period != 0) {
      // Wrapped into the period's cells [1, 1 + period).
      if (!std::isfinite(d))
        return false;
      const double p = double(period);
      double t = std::fmod(d * s[a] - 1.0, p);
      if (t < 0.0)
        t += p;
      if (!(t < p))   // -tiny + p rounds to p
        t = 0.0;
      u[a] = 1.0 + t;
      continue;
    }
    if (!(d >= 0.0 && d <= L[a]))
      return false;
    u[a] = d * s[a];
  }
  return true;
}

template <typename G>
class SpaceCharge_PIC : public SpaceCharge_PIC_Base {
public:
  explicit SpaceCharge_PIC(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16) : SpaceCharge_PIC_Base(Nx, Ny, Nz) {}
  SpaceCharge_PIC(const SpaceCharge_PIC &src) : SpaceCharge_PIC_Base(src), green(src.green) {}
  SpaceCharge_PIC &operator=(const SpaceCharge_PIC &src)
  {
    SpaceCharge_PIC_Base::operator=(src);
    green = src.green;
    return *this;
  }

protected:
  G green;

  void compute_green(double hx, double hy, double hz, double Lz) override
  {
    GreensFunction::compute_mesh(green, mesh_green, hx, hy, hz, Lz);
  }
  void compute_image_green(double hx, double hy, double hz, double z0, double Lz) override
  {
    GreensFunction::compute_shifted_mesh(green, mesh_green, hx, hy, hz, z0, Lz);
  }
  double green_parameter() const override
  {
    if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_LongCylinder>)
      return green.radius;
    else if constexpr (std::is_same_v<G, GreensFunction::IntegratedCoulomb_HorizontalPlates>)
      return green.half_gap;
    else
      return 0.0;
  }
};

// The pipe and plates engines with their boundary size, given and returned in m.
class SpaceCharge_PIC_LongCylinder : public SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder> {
public:
  explicit SpaceCharge_PIC_LongCylinder(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, double aperture = 1.0)
    : SpaceCharge_PIC(Nx, Ny, Nz)
  {
    set_aperture(aperture);
  }
  // A radius that is not a positive finite number is refused with an error line.
  void set_aperture(double radius);
  double get_aperture() const { return green.radius / 1000.0; }
};

class SpaceCharge_PIC_HorizontalPlates : public SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates> {
public:
  explicit SpaceCharge_PIC_HorizontalPlates(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, double half_gap = 1.0)
    : SpaceCharge_PIC(Nx, Ny, Nz)
  {
    set_half_gap(half_gap);
  }
  // A half gap that is not a positive finite number is refused with an error line.
  void set_half_gap(double h);
  double get_half_gap() const { return green.half_gap / 1000.0; }
};
