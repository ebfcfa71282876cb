/*
 * Builds one potential mesh, either copied from the caller or solved from sampled field
 * components, and evaluates the electric field as its negative gradient plus a uniform part. The
 * component path checks sizes, transforms the three meshes, and commits Phi and E0 together at the
 * end. The spacings in geom serve both the solution and the later gradient, so changing a spacing
 * afterwards rescales the field without solving Phi again.
 */
#include "fieldmaps/Static_Electric_FieldMap.hh"

#include "src-numtools/RealFFT3d.hh"
#include "fieldmaps/SplineGradient.hh"

#include <cmath>
#include <complex>

namespace {

// The signed mode index of i on a periodic axis of N points; the Nyquist index counts as
// positive.
double signed_mode(size_t i, size_t N) { return 2 * i <= N ? double(i) : double(i) - double(N); }

} // namespace

Static_Electric_FieldMap::Static_Electric_FieldMap(const Mesh3d &Phi_, double x0, double y0, double hx, double hy,
                                                   double hz, double length)
{
  copy_mesh_3d(Phi, Phi_);
  geom = MapGeometry3d::from_metres(x0, y0, hx, hy, hz);
  nsteps = static_cast<int>(static_mesh_intervals(nz()));
  set_length(length);
}

Static_Electric_FieldMap::Static_Electric_FieldMap(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez,
                                                   double x0, double y0, double hx, double hy, double hz,
                                                   double length, double cutoff)
{
  // The spacings come first because the transform reads them for its wave numbers. The length
  // comes last because a negative one takes the window's end from Phi's planes: 101 planes 10 mm
  // apart end at 1000 mm.
  geom = MapGeometry3d::from_metres(x0, y0, hx, hy, hz);
  set_Ex_Ey_Ez(Ex, Ey, Ez, cutoff);
  nsteps = static_cast<int>(static_mesh_intervals(Ex.size3()));
  set_length(length);
}

void Static_Electric_FieldMap::set_Ex_Ey_Ez(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double cutoff)
{
  // Checked outside the guarded call, since the copies below use the first mesh's node count for
  // all three components.
  require_equal_mesh_sizes("Static_Electric_FieldMap::set_Ex_Ey_Ez", Ex, Ey, Ez);
  replace_potentials("Static_Electric_FieldMap::set_Ex_Ey_Ez", [&] { return compute_potential(Ex, Ey, Ez, cutoff); });
}

bool Static_Electric_FieldMap::compute_potential(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double cutoff)
{
  const size_t Nx = Ex.size1(), Ny = Ex.size2(), Nz = Ex.size3();
  const StaticVector<3> mean(mesh_mean(Ex), mesh_mean(Ey), mesh_mean(Ez));
  TMesh3d_CINT<double, fftwAllocator<double>> phi(Nx, Ny, Nz);
  if (Nx * Ny * Nz != 0) {
    const RealFFT3d fft(Nx, Ny, Nz);
    if (!fft.ok())
      return false;
    const size_t M = Nz / 2 + 1, n = fft.real_size();
    RealArray3d real(n);
    HalfSpectrum3d spectra[3];
    const Mesh3d *components[3] = {&Ex, &Ey, &Ez};
    for (int c = 0; c < 3; ++c) {
      std::copy(components[c]->data(), components[c]->data() + n, real.begin());
      spectra[c].resize(fft.spectrum_size());
      fft.forward(real.data(), spectra[c].data());
    }
    const double two_pi = 6.283185307179586;
    // With hx = 10 mm, Nx = 8 and cutoff 0.6, mode m has kx = m pi/40 against a limit of 2.4
    // pi/40, so modes -2 to 2 stay.
    const double kx_max = cutoff * M_PI / geom.hx, ky_max = cutoff * M_PI / geom.hy, kz_max = cutoff * M_PI / geom.hz;
    // Phi's spectrum overwrites that of Ez in place, so each mode must be read before it is
    // stored.
    std::complex<double> *out = spectra[2].data();
    for (size_t i = 0; i < Nx; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < M; ++k) {
          const size_t m = (i * Ny + j) * M + k;
          const double kx = two_pi * signed_mode(i, Nx) / (double(Nx) * geom.hx);
          const double ky = two_pi * signed_mode(j, Ny) / (double(Ny) * geom.hy);
          const double kz = two_pi * double(k) / (double(Nz) * geom.hz);
          const double k2 = kx * kx + ky * ky + kz * kz;
          // NaN limits (a NaN cutoff) keep no mode: the comparisons below fail for them
          if (k2 == 0.0 || !(std::abs(kx) <= kx_max && std::abs(ky) <= ky_max && std::abs(kz) <= kz_max)) {
            // The mean has k2 = 0 and would divide by zero below; E0 carries it instead.
            out[m] = 0.0;
            continue;
          }
          const std::complex<double> dot = kx * spectra[0][m] + ky * spectra[1][m] + kz * out[m];
          // Solves -i k Phi = E for the part of E along k; the 1000 turns V/m times mm into V. For
          // kx = 0.1 per mm alone and Ex = 200 V/m, Phi has magnitude 0.1 * 200 / (1000 * 0.01) =
          // 2 V.
          out[m] = std::complex<double>(0.0, 1.0) * dot / (1000.0 * k2);
        }
    fft.backward(out, phi.data());
    const double scale = 1.0 / static_cast<double>(n);
    for (size_t m = 0; m < n; ++m) phi.data()[m] *= scale;
  }
  Phi = std::move(phi);
  E0 = mean;
  return true;
}

Mesh3d Static_Electric_FieldMap::get_Phi() const
{
  Mesh3d m(0, 0, 0);
  copy_mesh_3d(m, Phi);
  return m;
}

Element::Field Static_Electric_FieldMap::get_field(double x, double y, double z, double) const
{
  return map_field_at(geom.locate(x, y, z, nx(), ny(), nz()), {E0, StaticVector<3>()}, [this](const MapPoint3d &p) {
    // The derivatives are per node step: a drop of 5 V per node at hx = 10 mm is -0.5 V/mm, hence
    // +500 V/m.
    const auto d = spline_gradient(Phi, p.X, p.Y, p.Z);
    const StaticVector<3> grad(d[0] / geom.hx, d[1] / geom.hy, d[2] / geom.hz);
    return Field(E0 - 1000.0 * grad, StaticVector<3>());
  });
}
