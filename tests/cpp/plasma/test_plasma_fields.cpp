// The self fields of a plasma against the fields of textbook charge distributions.
#include "fieldmaps/Static_Electric_FieldMap.hh"
#include "fieldmaps/Static_Magnetic_FieldMap.hh"
#include "plasma/Plasma.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace {

constexpr double eps0 = 8.8541878128e-12;      // F/m
constexpr double e_charge = 1.602176634e-19;   // C
constexpr double clight = 299792458.0;         // m/s

// A long round column of electrons (density n0 within radius a [mm], velocity beta along
// z) in a box of half-width R [mm] and length L [m], on N x N x Nz nodes; also the number of
// nodes of one plane inside the column.
Plasma column(double n0, double a, double beta, double R, double L, size_t N, size_t Nz, size_t &inside)
{
  Plasma p(L, R / 1000.0, R / 1000.0);
  Mesh3d n(N, N, Nz), zero(N, N, Nz), vz(N, N, Nz);
  inside = 0;
  const double h = 2.0 * R / double(N - 1);
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j < N; ++j) {
      const double x = -R + double(i) * h, y = -R + double(j) * h;
      const bool in = x * x + y * y < a * a;
      inside += in;
      for (size_t k = 0; k < Nz; ++k) {
        n.elem(i, j, k) = in ? n0 : 0.0;
        vz.elem(i, j, k) = beta;
      }
    }
  p.set_plasma_mesh(n, zero, zero, vz);
  return p;
}

} // namespace

TEST(PlasmaSelfFields, LongColumnGivesGaussLawFieldsAndItsCurrentTheMagneticField)
{
  // E_r = Q n e r/(2 eps0) inside, lambda/(2 pi eps0 r) outside (lambda the column's
  // charge per length as the nodes hold it); a flow beta gives B_phi = beta E_r / c.
  const double n0 = 1e14, a = 4.0, beta = 0.2, R = 10.0, L = 0.5;
  size_t inside = 0;
  const Plasma p = column(n0, a, beta, R, L, 41, 41, inside);
  const auto fields = p.get_self_fields();
  const double h = 2.0 * R / 40 / 1000.0;   // m
  const double line_charge = -n0 * e_charge * double(inside) * h * h;   // C/m
  for (const double r : {1.0, 2.0, 6.0, 8.0}) {
    const double rm = r / 1000.0;
    const double expected = r < a ? -n0 * e_charge * rm / (2 * eps0) : line_charge / (2 * M_PI * eps0 * rm);
    const Element::Field E = fields.first.get_field(r, 0.0, 250.0, 0.0);
    const Element::Field B = fields.second.get_field(r, 0.0, 250.0, 0.0);
    EXPECT_NEAR(E.first[0] / expected, 1.0, 0.02) << r;
    EXPECT_NEAR(E.first[1], 0.0, 1e-9 * std::fabs(expected));
    EXPECT_NEAR(B.second[1] / (beta * E.first[0] / clight), 1.0, 1e-6) << r;
  }
}

TEST(PlasmaSelfFields, ScreenedKernelGivesTheScreenedPotentialOfAGaussianCharge)
{
  // A Gaussian cloud (rms s) of electrons dense enough for the Debye-screened kernel: its
  // potential is Q/(4 pi eps0) exp(s^2/2 lambda^2)/(2 r) [exp(-r/lambda) erfc((s^2/lambda - r)/(sqrt2 s))
  // - exp(r/lambda) erfc((s^2/lambda + r)/(sqrt2 s))], which falls as exp(-r/lambda)/r beyond the cloud.
  const size_t N = 41, c = 20;
  const double R = 1.0, h = 2.0 * R / double(N - 1);   // mm
  const double s = 2 * h, n0 = 1e16;
  Plasma p((N - 1) * h / 1000.0, R / 1000.0, R / 1000.0);
  const double T = std::pow(6 * h / 1000.0 / 7433.942156800665, 2) * n0;   // lambda_D = 6 h at n0
  p.set_temperature(T, T);
  Mesh3d n(N, N, N), zero(N, N, N);
  double Q = 0.0;   // C
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j < N; ++j)
      for (size_t k = 0; k < N; ++k) {
        const double r2 = h * h * (std::pow(double(i) - c, 2) + std::pow(double(j) - c, 2) + std::pow(double(k) - c, 2));
        n.elem(i, j, k) = n0 * std::exp(-r2 / (2 * s * s));
        Q -= n.elem(i, j, k) * std::pow(h / 1000.0, 3) * e_charge;
      }
  p.set_plasma_mesh(n, zero, zero, zero);
  ASSERT_GT(p.get_average_plasma_parameter(), 1.0);
  const double lambda = 1000.0 * p.get_average_debye_length();   // mm: the screening of the kernel
  setenv("HALVETRA_DEBUG", "", 1);
  testing::internal::CaptureStdout();
  const Mesh3d Phi = p.get_self_fields().first.get_Phi();
  const std::string info = testing::internal::GetCapturedStdout();
  unsetenv("HALVETRA_DEBUG");
  EXPECT_EQ(info, "info: using Yukawa potential\n");
  for (size_t i = c + 3; i <= c + 16; ++i) {
    const double r = double(i - c) * h;
    const double a = s * s / lambda, w = std::sqrt(2.0) * s;
    const double shape = std::exp(s * s / (2 * lambda * lambda)) / (2 * r / 1000.0) *
                         (std::exp(-r / lambda) * std::erfc((a - r) / w) - std::exp(r / lambda) * std::erfc((a + r) / w));
    EXPECT_NEAR(Phi.elem(i, c, c) / (Q / (4 * M_PI * eps0) * shape), 1.0, 0.02) << r;
  }
}

TEST(PlasmaSelfFields, EmptyAndMirroredPlasmas)
{
  // No charge: the Coulomb kernel and zero maps; the opposite charge: opposite potentials.
  Plasma p(0.1, 0.005, 0.005, 0.0, 0.0, 0.01, 0.01);
  setenv("HALVETRA_DEBUG", "1", 1);
  testing::internal::CaptureStdout();
  const auto none = p.get_self_fields();
  const std::string info = testing::internal::GetCapturedStdout();
  unsetenv("HALVETRA_DEBUG");
  EXPECT_EQ(info, "info: using Coulomb potential\n");
  const Mesh3d zero_Phi = none.first.get_Phi();
  for (size_t m = 0; m < 64; ++m)
    EXPECT_EQ(zero_Phi.data()[m], 0.0);

  p.set_plasma_mesh(5, 5, 5, 1e13, 0.1, -0.2, 0.3);
  const auto fields = p.get_self_fields();
  p.set_Q(1.0);
  const auto mirrored = p.get_self_fields();
  const Mesh3d A[2] = {fields.second.get_Ay(), mirrored.second.get_Ay()};
  const Mesh3d Phi[2] = {fields.first.get_Phi(), mirrored.first.get_Phi()};
  EXPECT_NE(Phi[0].elem(2, 2, 2), 0.0);
  EXPECT_NE(A[0].elem(2, 2, 2), 0.0);
  EXPECT_DOUBLE_EQ(Phi[1].elem(2, 2, 2), -Phi[0].elem(2, 2, 2));
  EXPECT_DOUBLE_EQ(A[1].elem(1, 3, 2), -A[0].elem(1, 3, 2));
}

TEST(PlasmaSelfFields, TransformsThatCannotBePlannedRaiseTheirMessage)
{
  Plasma p(0.1, 0.005, 0.005, 1e13);
  p.set_plasma_mesh(0, 4, 4, 1e13, 0, 0, 0);
  std::string what;
  const std::string errors = test_support::captured_errors([&] {
    try {
      p.get_self_fields();
    } catch (const std::runtime_error &e) {
      what = e.what();
    }
  });
  EXPECT_EQ(what, "failed to compute Plasma's self fields");
  EXPECT_EQ(errors, "error: failed to compute Plasma's self fields\n");
}
