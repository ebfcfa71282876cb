// The particle-in-cell engine's construction, copy, transform set-up and settings.
#include "spacecharge/SpaceCharge_PIC.hh"

#include "core/Messages.hh"
#include "core/Settings.hh"
#include "core/ShapeError.hh"

#include <cmath>
#include <limits>
#include <type_traits>

// Sizes the engine's meshes and keeps its settings consistent with the kernels cached from them.
// Construction, copying and assignment all go through init_pic, which drops the old plans,
// allocates the meshes, plans the transforms and then rebuilds the smoothing spectrum; copies take
// over the source's settings afterwards. A setter that refuses a value reports it and leaves the
// old setting in place. Settings change under the mutex busy, which release_scratch and copying
// take too, so a helper called with it held, such as apply_smooth, must not lock it again.
std::vector<double> linspace(size_t n, double a, double b)
{
  std::vector<double> v(n);
  // Each end is weighted by the index distance from the other: with n = 5, a = 0 and b = 1,
  // element 1 is (1 * 1 + 3 * 0) / 4 = 0.25.
  for (size_t i = 0; i < n; ++i)
    v[i] = (double(i) * b + double(n - 1 - i) * a) / double(n - 1);
  return v;
}

namespace {

// Zero gives 16 nodes without a message, 1 to 3 are raised to 4 with one, and larger counts pass
// unchanged, odd ones included.
size_t checked_node_count(size_t n)
{
  if (n == 0)
    return 16;
  if (n < 4) {
    HLV::error() << "a space-charge mesh needs at least 4 nodes per axis: " << n << " is raised to 4\n";
    return 4;
  }
  return n;
}

} // namespace

SpaceCharge_PIC_Base::SpaceCharge_PIC_Base(size_t Nx, size_t Ny, size_t Nz)
  : mirror_position(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::quiet_NaN())
{
  init_pic(Nx, Ny, Nz);
}

// The frame-change scratch, the meshes' contents and the plans are not copied.
SpaceCharge_PIC_Base::SpaceCharge_PIC_Base(const SpaceCharge_PIC_Base &src) : SpaceCharge()
{
  // Only the source needs locking: no other thread can reach the object under construction.
  std::lock_guard<std::mutex> lock(src.busy);
  init_pic(src.Nx, src.Ny, src.Nz);
  copy_settings(src);
}

SpaceCharge_PIC_Base &SpaceCharge_PIC_Base::operator=(const SpaceCharge_PIC_Base &src)
{
  // Self-assignment must leave before the lock, which would otherwise be given the same mutex
  // twice. For two engines, scoped_lock avoids a deadlock with a thread assigning them the other
  // way round.
  if (&src == this)
    return *this;
  std::scoped_lock lock(busy, src.busy);
  init_pic(src.Nx, src.Ny, src.Nz);
  copy_settings(src);
  return *this;
}

SpaceCharge_PIC_Base::~SpaceCharge_PIC_Base() = default;

// Needs init_pic to have run on this object, since apply_smooth depends on its node counts and
// plans. The caller holds src.busy.
void SpaceCharge_PIC_Base::copy_settings(const SpaceCharge_PIC_Base &src)
{
  mirror_position = src.mirror_position;
  mirror_rotation = src.mirror_rotation;
  velocity_slices = src.velocity_slices;
  mirror_charge_tolerance = src.mirror_charge_tolerance;
  apply_smooth(src.smooth);
}

bool SpaceCharge_PIC_Base::init_pic(size_t nx, size_t ny, size_t nz)
{
  // FFTW plans are bound to the arrays they were made for, so the old ones go before the meshes
  // are reallocated.
  convolution.release();
  Nx = checked_node_count(nx);
  Ny = checked_node_count(ny);
  Nz = checked_node_count(nz);
  green_key.valid = image_key.valid = false;
  // Twice the nodes per axis leave room for zero padding, so the cyclic convolution does not wrap
  // charge round onto the physical nodes. A real transform of 2 Nz values has Nz + 1 independent
  // ones along z: 17 for Nz = 16.
  mesh_rho = RealMesh(2 * Nx, 2 * Ny, 2 * Nz);
  mesh_green = GreensFunction::KernelMesh(2 * Nx, 2 * Ny, 2 * Nz);
  mesh_rho_hat = ComplexMesh(2 * Nx, 2 * Ny, Nz + 1);
  mesh_phi = TMesh3d_CINT<StaticVector<4>>(Nx, Ny, Nz);
  mesh_source.assign(Nx * Ny * Nz, StaticVector<4>());
  // deposit_lines relies on the corner meshes being zero before a deposit and clears only the
  // nodes it sums, so they must start at zero.
  for (auto &mesh : corner_source)
    mesh.assign(Nx * Ny * Nz, StaticVector<4>());
  // FFTW_ESTIMATE: a plan chosen by timing (FFTW_MEASURE) may differ from one process to
  // the next, and with it the last bits of every force; the estimated plan is always the
  // same, and the transforms are a small part of a kick.
  if (!convolution.plan(Nx, Ny, Nz, mesh_rho_hat, FFTW_ESTIMATE)) {
    HLV::error() << "FFTW cannot plan the transforms of a " << Nx << " x " << Ny << " x " << Nz
                 << " space-charge mesh: the engine computes no forces\n";
    return false;
  }
  apply_smooth(smooth);
  return true;
}

void SpaceCharge_PIC_Base::set_smooth(double s)
{
  if (!std::isfinite(s)) {
    HLV::error() << "the smoothing width must be a finite number of mesh cells\n";
    return;
  }
  std::lock_guard<std::mutex> lock(busy);
  apply_smooth(s);
}

// The cached kernel spectra already contain the previous smoothing, so both keys are dropped.
// Building a Gaussian uses mesh_rho as scratch and overwrites its contents.
void SpaceCharge_PIC_Base::apply_smooth(double s)
{
  smooth = s;
  green_key.valid = image_key.valid = false;
  if (s == 0.0 || !convolution.ready()) {
    smooth_spectrum.assign((Nx + 1) * (Ny + 1) * (Nz + 1), 1.0);
    return;
  }
  // A Gaussian of width s cells centred on node 0 of the doubled mesh, wrapped round.
  double *rho = mesh_rho.data();
  std::fill(rho, rho + 8 * Nx * Ny * Nz, 0.0);
  double sum = 0.0;
  for (size_t i = 0; i < Nx; ++i)
    for (size_t j = 0; j < Ny; ++j)
      for (size_t k = 0; k < Nz; ++k) {
        // The weight falls to 1/e at s cells: with s = 2, node (2, 0, 0) gets exp(-1) = 0.37. Only
        // squares enter, so the sign of s has no effect.
        const double a = double(i) / s, b = double(j) / s, c = double(k) / s;
        const double w = std::exp(-(a * a + b * b + c * c));
        for (const size_t I : {i, 2 * Nx - i})
          for (const size_t J : {j, 2 * Ny - j})
            for (const size_t K : {k, 2 * Nz - k}) {
              // Node 0 has no mirror inside the mesh: for Nx = 16, i = 3 fills nodes 3 and 29, but
              // i = 0 would give 32, past the last node, 31.
              if ((I != i && i == 0) || (J != j && j == 0) || (K != k && k == 0))
                continue;
              mesh_rho.elem(I, J, K) = w;
            }
      }
  for (size_t n = 0; n < 8 * Nx * Ny * Nz; ++n)
    sum += rho[n];
  // Weights that sum to 1 spread the charge without changing its total.
  for (size_t n = 0; n < 8 * Nx * Ny * Nz; ++n)
    rho[n] /= sum;
  convolution.even_spectrum(rho, smooth_spectrum);
}

void SpaceCharge_PIC_Base::set_velocity_slices(size_t n)
{
  std::lock_guard<std::mutex> lock(busy);
  velocity_slices = n == 0 ? 1 : n;
}

void SpaceCharge_PIC_Base::set_mirror_charge_tolerance(double t)
{
  if (!(std::isfinite(t) && t >= 0.0)) {
    HLV::error() << "mirror-charge tolerance must be finite and non-negative\n";
    return;
  }
  std::lock_guard<std::mutex> lock(busy);
  mirror_charge_tolerance = t;
}

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Whether a mirror set from these values is refused: one that is not finite, once a NaN x
// (the mirror off) is set aside.
bool refused_mirror(std::initializer_list<double> values)
{
  for (const double v : values)
    if (!std::isfinite(v)) {
      HLV::error() << "the mirror's position and orientation must be finite (set_mirror(nan, 0, 0) switches the "
                      "mirror off)\n";
      return true;
    }
  return false;
}

} // namespace

void SpaceCharge_PIC_Base::set_mirror(double z)
{
  // A NaN z is refused here and does not switch the mirror off; only a NaN x does that.
  if (refused_mirror({z}))
    return;
  set_mirror(0.0, 0.0, z);
}

void SpaceCharge_PIC_Base::set_mirror(double x, double y, double z)
{
  set_mirror(x, y, z, 0.0, 0.0, 0.0);
}

void SpaceCharge_PIC_Base::set_mirror(double x, double y, double z, double angle1, double angle2, double angle3)
{
  if (!std::isnan(x) && refused_mirror({x, y, z, angle1, angle2, angle3}))
    return;
  std::lock_guard<std::mutex> lock(busy);
  if (std::isnan(x)) {
    mirror_position = StaticVector<3>(nan_value, nan_value, nan_value);
    mirror_rotation = Rotation();
    return;
  }
  mirror_position = StaticVector<3>(1000.0 * x, 1000.0 * y, 1000.0 * z);
  mirror_rotation = Rotation(angle1, angle3, angle2);
}

void SpaceCharge_PIC_Base::release_scratch()
{
  // An engine shared by runs on several threads (the default one) is released by each run
  // as it ends, perhaps while another run's kick is using the scratch.
  std::lock_guard<std::mutex> lock(busy);
  // Swapping with an empty temporary gives the memory back, where clear() would keep the capacity.
  const auto release = [](auto &v) { std::decay_t<decltype(v)>().swap(v); };
  release(frame.positions);
  release(frame.betas);
  release(selected);
  release(seen_beta);
  release(seen_position);
  release(charges);
  release(slice_member);
  release(behind);
  release(outlier);
  release(far_blocks);
  release(slot_records);
  release(record_order);
  release(record_line);
  release(block_cursor);
}

void SpaceCharge_PIC_Base::set_mirror(const MatrixNd &M)
{
  if (M.size() == 1) {
    set_mirror(M(0, 0));
    return;
  }
  if (M.size() != 7)
    throw ShapeError("a mirror is given by 1 value (z [m]) or 7 (x, y, z [mm] and a quaternion w, x, y, z)", M.rows(),
                     M.cols());
  // Seven is prime, so the matrix is a single row or column and its data run in the same order
  // either way.
  const double *v = M.data();
  if (std::isnan(v[0])) {
    set_mirror(nan_value, 0.0, 0.0);
    return;
  }
  if (refused_mirror({v[0], v[1], v[2], v[3], v[4], v[5], v[6]}))
    return;
  const double q = std::sqrt(v[3] * v[3] + v[4] * v[4] + v[5] * v[5] + v[6] * v[6]);
  // Finite components can still overflow when squared (1e200 gives infinity) or underflow to a
  // zero norm, so the norm is checked as well.
  if (!(q > 0.0 && std::isfinite(q))) {
    HLV::error() << "the mirror's orientation must be a non-zero finite quaternion\n";
    return;
  }
  std::lock_guard<std::mutex> lock(busy);
  mirror_position = StaticVector<3>(v[0], v[1], v[2]);
  mirror_rotation = Rotation(Quaternion(v[3] / q, v[4] / q, v[5] / q, v[6] / q));
}

// The row is in mm with a unit quaternion, the form the seven-value set_mirror accepts; a mirror
// that is off comes back as a NaN x, which switches it off again.
MatrixNd SpaceCharge_PIC_Base::get_mirror() const
{
  std::lock_guard<std::mutex> lock(busy);
  MatrixNd M(1, 7);
  M << mirror_position[0], mirror_position[1], mirror_position[2], mirror_rotation.w, mirror_rotation.x,
    mirror_rotation.y, mirror_rotation.z;
  return M;
}

namespace {

bool positive_size(double v, const char *what)
{
  if (std::isfinite(v) && v > 0.0)
    return true;
  HLV::error() << what << " must be a positive finite length\n";
  return false;
}

} // namespace

void SpaceCharge_PIC_LongCylinder::set_aperture(double radius)
{
  if (!positive_size(radius, "the pipe radius"))
    return;
  std::lock_guard<std::mutex> lock(busy);
  // Metres become mm: 0.02 is stored as 20. No key is reset here, so a cached kernel is replaced
  // only when its key, which includes green_parameter(), differs.
  green.radius = 1000.0 * radius;
}

void SpaceCharge_PIC_HorizontalPlates::set_half_gap(double h)
{
  if (!positive_size(h, "the half gap"))
    return;
  std::lock_guard<std::mutex> lock(busy);
  green.half_gap = 1000.0 * h;
}
