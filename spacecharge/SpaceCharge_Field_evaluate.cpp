// The frozen field's evaluation: from the slice meshes inside the box, from the slices'
// multipole series or stored sources outside it; and the charge and velocity queries.
#include "spacecharge/SpaceCharge_Field.hh"

#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "core/ShapeError.hh"
#include "src-numtools/TPSA.hh"

#include <cmath>

namespace {

// The constants ending in _c are the ones above them times clight, so a sum divided by one of them
// comes out in T where its partner gives V/m.
constexpr double eps0 = 55.26349358040472;             // e m/(V mm^2)
constexpr double eps0_c = 16567578578.13676;
constexpr double four_pi_eps0 = 694.4615417756247;
constexpr double four_pi_eps0_c = 208194332595.38422;
constexpr double two_pi_eps0 = 347.23077088781235;
constexpr double clight = 299792458.0;                 // m/s
// A multipole series is used where 0.8 times the distance from the centroid exceeds the
// largest source distance.
constexpr double far_factor = 0.8;

// The lab fields of rest-frame fields e', b' (b' in the units of e': c B' for SI fields)
// seen from a frame moving with beta.
void to_lab(const StaticVector<3> &beta, double gamma, const StaticVector<3> &e1, const StaticVector<3> &b1,
            StaticVector<3> &e, StaticVector<3> &b)
{
  // g2 equals (gamma - 1) / beta^2, written so that a slice at rest gives 1/2 instead of 0/0.
  // Along beta the factors combine to gamma - g2 beta^2 = 1, so the longitudinal field passes
  // unchanged while the transverse one grows by gamma.
  const double g2 = gamma * gamma / (gamma + 1.0);
  e = gamma * (e1 - cross(beta, b1)) - (g2 * dot(beta, e1)) * beta;
  b = gamma * (b1 + cross(beta, e1)) - (g2 * dot(beta, b1)) * beta;
}

// R2^(-3/2) of a series R2 = r2 (1 + u): r2^(-3/2) sum_n binom(-3/2, n) u^n to order 6,
// by Horner's scheme (one power series instead of a root, a product and a quotient).
template <typename Series>
Series inverse_cube_root_power(const Series &R2)
{
  const double r2 = R2[0];
  Series u = R2;
  // Without its constant term every power of u starts at its own order, so u^7 and beyond lie past
  // the truncation and seven coefficients are enough.
  u[0] = 0.0;
  u *= 1.0 / r2;
  double c[7];
  c[0] = 1.0 / (r2 * std::sqrt(r2));
  // The recurrence gives c[1] = -1.5 c[0] and c[2] = -1.5 * -2.5 / 2 c[0] = 1.875 c[0].
  for (int n = 1; n <= 6; ++n)
    c[n] = c[n - 1] * (-1.5 - (n - 1)) / n;
  Series r(c[6]);
  for (int n = 5; n >= 0; --n) {
    r *= u;
    r[0] += c[n];
  }
  return r;
}

} // namespace

bool SpaceCharge_Field_Base::inside(double x, double y, double z) const
{
  // Both faces of the box belong to it. A NaN coordinate fails the comparisons and counts as
  // outside.
  const double dx = x - x0, dy = y - y0, dz = z - z0;
  return dx >= 0.0 && dx <= Lx && dy >= 0.0 && dy <= Ly && dz >= 0.0 && dz <= Lz;
}

void SpaceCharge_Field_Base::add_mesh_field(const V_SLICE &s, double i, double j, double k, StaticVector<3> &E,
                                            StaticVector<3> &B) const
{
  // The mesh derivatives are per index step. Along z the step is hz * gamma, the same stretched
  // spacing the kernel was filled for; the two must change together.
  const StaticVector<4> Dx = s.mesh.deriv_x(i, j, k) / hx, Dy = s.mesh.deriv_y(i, j, k) / hy,
                        Dz = s.mesh.deriv_z(i, j, k) / (hz * s.gamma);
  // The slice is taken as static in its rest frame, so E' = -grad phi has no dA/dt term, and B' is
  // the curl of A, held in components 1 to 3.
  const StaticVector<3> e1(-Dx[0], -Dy[0], -Dz[0]);
  const StaticVector<3> b1(Dy[3] - Dz[2], Dz[1] - Dx[3], Dx[2] - Dy[1]);
  StaticVector<3> e, b;
  to_lab(s.beta, s.gamma, e1, b1, e, b);
  // These divisors lack the 4 pi used for the moment and source sums, so the two sets cannot be
  // exchanged.
  E += e / eps0;
  B += b / eps0_c;
}

void SpaceCharge_Field_Base::add_field_3d(const V_SLICE &s, double x, double y, double z, StaticVector<3> &E,
                                          StaticVector<3> &B) const
{
  const StaticVector<3> d(x - s.centroid[0], y - s.centroid[1], s.gamma * (z - s.centroid[2]));
  StaticVector<3> e1, b1;
  // With R_max = 4 mm the series takes over beyond 5 mm. The strict comparison also keeps d = 0
  // out of the series, which divides by the squared distance.
  if (far_factor * norm(d) > s.R_max) {
    using T3 = TPSA<3, 6>;
    // X, Y and Z are the point plus a small displacement in each variable, so the coefficients of
    // Fx, Fy and Fz expand r / r^3 about d. The stored moments are powers of the negated source
    // offsets, which makes coefficient times moment the field at d minus source.
    const T3 X(d[0], 0), Y(d[1], 1), Z(d[2], 2);
    T3 R2 = X * X;
    R2 += Y * Y;
    R2 += Z * Z;
    const T3 W = inverse_cube_root_power(R2);
    const T3 Fx = X * W, Fy = Y * W, Fz = Z * W;
    for (int n = int(T3::M) - 1; n >= 0; --n) {
      const StaticVector<4> &mo = s.moments[size_t(n)];
      const StaticVector<3> f(Fx[n], Fy[n], Fz[n]);
      e1 += mo[0] * f;
      b1 += cross(StaticVector<3>(mo[1], mo[2], mo[3]), f);
    }
  } else {
    for (const SOURCE_3D &p : s.sources) {
      const StaticVector<3> r = d - StaticVector<3>(p.x, p.y, p.z);
      const double r2 = dot(r, r);
      if (r2 == 0.0)
        continue;
      const StaticVector<3> u = r / (r2 * std::sqrt(r2));
      e1 += p.q * u;
      b1 += cross(StaticVector<3>(p.qbx, p.qby, p.qbz), u);
    }
  }
  // SI rest-frame fields; the transform takes c B'.
  const StaticVector<3> E1 = e1 / four_pi_eps0, B1 = b1 / four_pi_eps0_c;
  StaticVector<3> e, cb;
  to_lab(s.beta, s.gamma, E1, clight * B1, e, cb);
  E += e;
  B += cb / clight;
}

void SpaceCharge_Field_Base::add_field_2d(const V_SLICE &s, double x, double y, double z, StaticVector<3> &E,
                                          StaticVector<3> &B) const
{
  const double zl = (z - z0) / hz;
  // This bounds zl before lround, whose result is unspecified for NaN or values too large for a
  // long. The test on l then decides: with Nz = 16, zl = 15.4 uses plane 15 and 15.6 gives no
  // field.
  if (!(zl > -0.5 - 1.0 && zl < double(Nz) + 0.5))   // NaN included
    return;
  const long l = std::lround(zl);
  if (l < 0 || l >= long(Nz))
    return;
  const size_t k = size_t(l);
  const double dx = x - s.centroid_2d[k][0], dy = y - s.centroid_2d[k][1];
  double Sx = 0.0, Sy = 0.0;
  // A plane without charge has zero moments and no sources, so it adds nothing on either branch.
  if (far_factor * hypot2(dx, dy) > s.R_max_2d[k]) {
    using T2 = TPSA<2, 6>;
    const T2 U(dx, 0), V(dy, 1);
    T2 R2 = U * U;
    R2 += V * V;
    const T2 Gx = U / R2, Gy = V / R2;
    for (int n = int(T2::M) - 1; n >= 0; --n) {
      Sx += s.moments_2d[k][size_t(n)] * Gx[n];
      Sy += s.moments_2d[k][size_t(n)] * Gy[n];
    }
  } else {
    for (const V_SLICE::SOURCE_2D &p : s.sources_2d[k]) {
      const double rx = dx - p.x, ry = dy - p.y, r2 = rx * rx + ry * ry;
      if (r2 == 0.0)
        continue;
      Sx += p.q * rx / r2;
      Sy += p.q * ry / r2;
    }
  }
  // Dividing by hz spreads the plane's charge over one lab cell. This is already the lab field,
  // hence no to_lab: 1e6 e with hz = 0.1 mm gives about 28800 V/m at 1 mm.
  const StaticVector<3> e(Sx / (two_pi_eps0 * hz), Sy / (two_pi_eps0 * hz), 0.0);
  E += e;
  B += cross(s.beta, e) / clight;
}

GenericField::Field SpaceCharge_Field_Base::get_field(double x, double y, double z, double) const
{
  StaticVector<3> E, B;
  if (empty)
    return {E, B};
  // Inside the box every populated slice is read from its mesh, whatever its gamma; the threshold
  // matters only outside.
  if (inside(x, y, z)) {
    const double i = (x - x0) / hx, j = (y - y0) / hy, k = (z - z0) / hz;
    for (const V_SLICE &s : slices)
      if (!s.empty)
        add_mesh_field(s, i, j, k, E, B);
    return {E, B};
  }
  for (const V_SLICE &s : slices) {
    // An empty slice has no moments or plane tables, and the functions below would index into
    // them.
    if (s.empty)
      continue;
    // This must stay the same test as in the computation, which fills only the 3-D or only the
    // per-plane data of a slice.
    if (s.gamma < gamma_threshold)
      add_field_3d(s, x, y, z, E, B);
    else
      add_field_2d(s, x, y, z, E, B);
  }
  return {E, B};
}

double SpaceCharge_Field_Base::get_Q(double x, double y, double z) const
{
  if (empty || !inside(x, y, z))
    return 0.0;
  // The nodes hold charge in e, so the interpolated value is divided by the cell volume: 1000 e in
  // cells of 0.5 mm a side is 8000 e/mm^3.
  return mesh_Q((x - x0) / hx, (y - y0) / hy, (z - z0) / hz) / (hx * hy * hz);
}

StaticVector<3> SpaceCharge_Field_Base::get_V(double x, double y, double z) const
{
  if (empty || !inside(x, y, z))
    return StaticVector<3>();
  return mesh_V((x - x0) / hx, (y - y0) / hy, (z - z0) / hz);
}

namespace {

template <typename Value>
MatrixNd over_points(const VectorNd &x, const VectorNd &y, const VectorNd &z, Eigen::Index cols, Value value)
{
  if (x.size() != y.size() || x.size() != z.size())
    throw ShapeError("the vectors 'x', 'y', and 'z' must have the same number of elements, got " +
                     std::to_string(x.size()) + ", " + std::to_string(y.size()) + " and " + std::to_string(z.size()));
  MatrixNd M(x.size(), cols);
  // Each row belongs to one index range, so threads never write the same element; value has to
  // fill all columns of its row.
  parallel_for(HLV::number_of_threads, Eigen::Index(0), x.size(), [&](size_t, Eigen::Index i0, Eigen::Index i1) {
    for (Eigen::Index i = i0; i < i1; ++i)
      value(M, i, x[i], y[i], z[i]);
  });
  return M;
}

} // namespace

MatrixNd SpaceCharge_Field_Base::get_Q(const VectorNd &x, const VectorNd &y, const VectorNd &z) const
{
  return over_points(x, y, z, 1, [this](MatrixNd &M, Eigen::Index i, double a, double b, double c) {
    M(i, 0) = get_Q(a, b, c);
  });
}

MatrixNd SpaceCharge_Field_Base::get_V(const VectorNd &x, const VectorNd &y, const VectorNd &z) const
{
  return over_points(x, y, z, 3, [this](MatrixNd &M, Eigen::Index i, double a, double b, double c) {
    const StaticVector<3> v = get_V(a, b, c);
    M(i, 0) = v[0], M(i, 1) = v[1], M(i, 2) = v[2];
  });
}
