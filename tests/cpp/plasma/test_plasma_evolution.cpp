// The time evolution of a plasma: advection by its flow, projection onto a divergence-free
// flow, and the momentum transfer.
#include "core/Constants.hh"
#include "plasma/Plasma.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

namespace {

using test_support::captured_errors;

constexpr double m_e = HLV::electronmass;

// A plasma uniform across, with density profile(z) [1/m^3] and velocity (0, 0, Vz) at
// every node: 4 x 4 x Nz nodes over 10 x 10 mm and length L [mm].
Plasma flowing(double L, size_t Nz, double Vz, const std::function<double(double)> &profile)
{
  Plasma p(L / 1000.0, 0.005, 0.005);
  Mesh3d n(4, 4, Nz), zero(4, 4, Nz), vz(4, 4, Nz);
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j)
      for (size_t k = 0; k < Nz; ++k) {
        n.elem(i, j, k) = profile(double(k) * L / double(Nz - 1));
        vz.elem(i, j, k) = Vz;
      }
  p.set_plasma_mesh(n, zero, zero, vz);
  return p;
}

double node_density(const Plasma &p, size_t k) { return p.get_plasma_mesh().elem(1, 2, k).n; }

// Density-weighted mean z of the nodes along one line [mm].
double centroid(const Plasma &p, double dz)
{
  double s = 0.0, w = 0.0;
  for (size_t k = 0; k < p.nz(); ++k) {
    s += double(k) * dz * node_density(p, k);
    w += node_density(p, k);
  }
  return s / w;
}

TMesh3d<StaticVector<3>> uniform_transfer(size_t Nx, size_t Ny, size_t Nz, const StaticVector<3> &f)
{
  TMesh3d<StaticVector<3>> F(Nx, Ny, Nz);
  for (size_t m = 0; m < Nx * Ny * Nz; ++m)
    F.data()[m] = f;
  return F;
}

} // namespace

TEST(PlasmaEvolution, UniformFlowMovesTheProfileByVdt)
{
  // A linear profile moves exactly (the spline reproduces linear data); the entrance
  // state flows in behind it.  A bump away from the ends moves its centroid by v dt.
  const double L = 400.0, dz = 10.0, V = 0.5, dt = 25.0, shift = V * dt;   // mm, mm/c
  const auto linear = [&](double z) { return 1e14 * (1.0 + z / L); };
  const auto bump = [&](double z) { return 1e14 * std::exp(-std::pow((z - 150.0) / 20.0, 2)); };
  for (const bool through_transfer : {false, true}) {
    Plasma p = flowing(L, 41, V, linear), b = flowing(L, 41, V, bump);
    const double before = centroid(b, dz);
    const std::string warnings = captured_errors([&] {
      if (through_transfer) {
        const auto F = uniform_transfer(4, 4, 41, StaticVector<3>());
        p.apply_momentum_through_dt(F, dt);
        b.apply_momentum_through_dt(F, dt);
      } else {
        p.advect(dt);
        b.advect(dt);
      }
    });
    EXPECT_EQ(warnings, "");
    for (size_t k = 0; k < 41; ++k) {
      const double z = double(k) * dz;
      EXPECT_NEAR(node_density(p, k), z < shift ? linear(0.0) : linear(z - shift), 1e-6 * linear(0.0)) << k;
      EXPECT_NEAR(p.get_plasma_mesh().elem(2, 1, k).Pz, m_e * V / std::sqrt(1 - V * V), 1e-14);
    }
    EXPECT_NEAR(centroid(b, dz) - before, shift, 1e-6);
  }
}

TEST(PlasmaEvolution, AdvectionOfAPlasmaAtRestChangesNothing)
{
  Plasma p(0.2, 0.005, 0.005, 1e14, 0.0, 0.01, 0.01);
  const Plasma before = p;
  EXPECT_EQ(captured_errors([&] { p.advect(100.0); }), "");
  EXPECT_EQ(p.get_plasma_mesh().elem(1, 2, 3), before.get_plasma_mesh().elem(1, 2, 3));
}

TEST(PlasmaEvolution, ProjectionLeavesADivergenceFreeFlow)
{
  // The flow (a x + w y, -w x, 0) has divergence a; projected, the central differences of
  // the node velocities give a divergence below a two-hundredth of it, and its rotation
  // (curl -2 w) stays within the differences' own error.
  const size_t N = 17;
  const double R = 8.0, h = 2 * R / double(N - 1), a = 1e-4, w = 2e-4;   // mm, 1/mm
  Plasma p(2 * R / 1000.0, R / 1000.0, R / 1000.0);
  Mesh3d n(N, N, N), vx(N, N, N), vy(N, N, N), vz(N, N, N);
  for (size_t i = 0; i < N; ++i)
    for (size_t j = 0; j < N; ++j)
      for (size_t k = 0; k < N; ++k) {
        const double x = -R + double(i) * h, y = -R + double(j) * h;
        n.elem(i, j, k) = 1e14;
        vx.elem(i, j, k) = a * x + w * y;
        vy.elem(i, j, k) = -w * x;
      }
  p.set_plasma_mesh(n, vx, vy, vz);
  p.project();
  const auto v = [&](size_t i, size_t j, size_t k) { return Plasma::cell_velocity(m_e, p.get_plasma_mesh().elem(i, j, k)); };
  for (size_t i = 4; i <= 12; i += 4)
    for (size_t k = 4; k <= 12; k += 4) {
      const size_t j = 8;
      const double div = (v(i + 1, j, k)[0] - v(i - 1, j, k)[0] + v(i, j + 1, k)[1] - v(i, j - 1, k)[1] +
                          v(i, j, k + 1)[2] - v(i, j, k - 1)[2]) / (2 * h);
      EXPECT_LT(std::fabs(div), 5e-3 * a) << i << " " << k;
      const double curl_z = (v(i + 1, j, k)[1] - v(i - 1, j, k)[1] - v(i, j + 1, k)[0] + v(i, j - 1, k)[0]) / (2 * h);
      EXPECT_NEAR(curl_z, -2 * w, 2e-2 * w);
      EXPECT_EQ(p.get_plasma_mesh().elem(i, j, k).n, 1e14);
    }
}

TEST(PlasmaEvolution, TheTransferGivesEachNodeItsMomentum)
{
  // Electrons at rest, no magnetic field: a transfer f along z over dt leaves them with
  // momentum f (they keep their density, being uniform).
  const StaticVector<3> f(0.0, 0.0, 2e-4);   // MeV/c
  Plasma p(0.3, 0.005, 0.005, 1e14, 0.0);
  p.apply_momentum_through_dt(uniform_transfer(4, 4, 4, f), 50.0);
  for (size_t k = 0; k < 4; ++k) {
    const Plasma::Cell &c = p.get_plasma_mesh().elem(2, 1, k);
    EXPECT_NEAR(c.Pz, f[2], 1e-15) << k;
    EXPECT_EQ(c.Px, 0.0);
    EXPECT_DOUBLE_EQ(c.n, 1e14);
  }
  // Over a path dS: a flow along z takes the same momentum f over the time it needs, and
  // without a transfer the profile moves by dS.
  const double V = 0.6, dS = 15.0;
  Plasma q = flowing(400.0, 41, V, [](double z) { return 1e14 * (1.0 + z / 400.0); });
  q.apply_momentum_through_dS(uniform_transfer(4, 4, 41, StaticVector<3>()), dS);
  EXPECT_NEAR(node_density(q, 20), 1e14 * (1.0 + (200.0 - dS) / 400.0), 1e6);
  const double P0 = m_e * V / std::sqrt(1 - V * V);
  q.apply_momentum_through_dS(uniform_transfer(4, 4, 41, f), dS);
  EXPECT_NEAR(q.get_plasma_mesh().elem(1, 1, 20).Pz, P0 + f[2], 1e-12);
}

TEST(PlasmaEvolution, RefusedTransfersLeaveThePlasmaAsItWas)
{
  // 4 x 4 x 4 nodes, dz = 100 mm.
  const Plasma forward(0.3, 0.005, 0.005, 1e14, 0.1), backward(0.3, 0.005, 0.005, 1e14, -0.1);
  Plasma neutral = forward;
  neutral.set_Q(0.0);
  TMesh3d<StaticVector<3>> nan_at_k3 = uniform_transfer(4, 4, 4, StaticVector<3>());
  nan_at_k3.elem(1, 2, 3)[1] = bunch_test::nan_;
  const auto none = uniform_transfer(4, 4, 4, StaticVector<3>());
  const struct {
    const Plasma &plasma;
    std::function<void(Plasma &)> call;
    const char *message;
    bool raises;
  } cases[] = {
      {forward, [&](Plasma &p) { p.apply_momentum_through_dt(nan_at_k3, 10.0); },
       "error: Nan in Electron Coooling computation (mesh) @ S = 300 mm\n", true},
      {forward, [&](Plasma &p) { p.apply_momentum_through_dt(uniform_transfer(4, 3, 4, StaticVector<3>()), 10.0); },
       "error: Plasma::apply_momentum_through_dt(): the momentum-transfer mesh (4 x 3 x 4) is smaller than the "
       "plasma mesh (4 x 4 x 4)\n",
       false},
      {forward, [&](Plasma &p) { p.apply_momentum_through_dt(none, 0.0); },
       "error: Plasma::apply_momentum_through_dt(): the time step of a node is not a finite non-zero time; the "
       "plasma is left unchanged\n",
       false},
      {neutral, [&](Plasma &p) { p.apply_momentum_through_dt(uniform_transfer(4, 4, 4, StaticVector<3>(1e-4, 0, 0)), 10.0); },
       "error: Plasma::apply_momentum_through_dt(): a neutral fluid takes no momentum from a field; the plasma is "
       "left unchanged\n",
       false},
      {backward, [&](Plasma &p) { p.apply_momentum_through_dS(none, 10.0); },
       "error: Plasma::apply_momentum_through_dS(): the time step of a node is not a finite non-zero time; the "
       "plasma is left unchanged\n",
       false},
  };
  for (const auto &c : cases) {
    Plasma p = c.plasma;
    bool raised = false;
    EXPECT_EQ(captured_errors([&] {
                try {
                  c.call(p);
                } catch (const std::runtime_error &e) {
                  raised = true;
                  EXPECT_EQ(std::string("error: ") + e.what() + "\n", c.message);
                }
              }),
              c.message);
    EXPECT_EQ(raised, c.raises);
    for (size_t k = 0; k < 4; ++k)
      EXPECT_EQ(p.get_plasma_mesh().elem(1, 2, k), c.plasma.get_plasma_mesh().elem(1, 2, k));
  }
}
