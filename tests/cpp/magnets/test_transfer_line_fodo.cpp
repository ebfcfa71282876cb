// A TransferLine made from the Twiss functions of a periodic FODO cell, as the lattice's own
// transport table records them, against tracking through the cell's quadrupoles.
#include "beam/TwissBunch.hh"
#include "lattice/Lattice.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/TransferLine.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

const double proton = 938.27208816;
const double P = 1000.0;   // MeV/c, and P/Q of the protons

// QF/2, drift, QD, drift, QF/2 over 5 m; a quadrupole without strength is the drift.
std::shared_ptr<Lattice> fodo_cell()
{
  auto cell = std::make_shared<Lattice>();
  const double K1 = 1.2;   // 1/m^2: a phase advance near 100 degrees per cell
  cell->append(std::make_shared<Quadrupole>(0.25, P, K1));
  cell->append(std::make_shared<Quadrupole>(2.0, 0.0));
  cell->append(std::make_shared<Quadrupole>(0.5, P, -K1));
  cell->append(std::make_shared<Quadrupole>(2.0, 0.0));
  cell->append(std::make_shared<Quadrupole>(0.25, P, K1));
  return cell;
}

Particle proton_at(double x, double xp, double y, double yp)
{
  Particle p(x, xp, y, yp, 0.0, P);
  p.mass = proton;
  p.Q = 1.0;
  p.N = 1.0;
  return p;
}

// The periodic beta and alpha of one plane from the cell's 2 x 2 map (m11, m12 [mm/mrad = m],
// m21, m22): cos mu = (m11 + m22) / 2, beta = m12 / sin mu, alpha = (m11 - m22) / (2 sin mu).
struct Periodic {
  double beta, alpha;
};
Periodic periodic(double m11, double m12, double m21, double m22)
{
  const double c = (m11 + m22) / 2.0;
  const double s = std::copysign(std::sqrt(1.0 - c * c), m12);
  return {m12 / s, (m11 - m22) / (2.0 * s)};
}

// Second moments of the alive particles: <x x>, <x xp>, <xp xp>, then the same for y.
std::array<double, 6> second_moments(const Bunch6d &b)
{
  double mx = 0, mxp = 0, my = 0, myp = 0;
  const double n = double(b.size());
  for (const auto &p : b.get_particles())
    mx += p.x / n, mxp += p.xp / n, my += p.y / n, myp += p.yp / n;
  std::array<double, 6> m{};
  for (const auto &p : b.get_particles()) {
    const double x = p.x - mx, xp = p.xp - mxp, y = p.y - my, yp = p.yp - myp;
    m[0] += x * x / n, m[1] += x * xp / n, m[2] += xp * xp / n;
    m[3] += y * y / n, m[4] += y * yp / n, m[5] += yp * yp / n;
  }
  return m;
}

} // namespace

TEST(TransferLineFodo, TransportsAMatchedBeamAsTheCellsMagnetsDo)
{
  const auto cell = fodo_cell();
  // The cell's linear map from two unit rays per plane (1 mm, 1 mrad).
  Bunch6d rays;
  rays.append(std::vector<Particle>{proton_at(1e-3, 0, 1e-3, 0), proton_at(0, 1e-3, 0, 1e-3)});
  const Bunch6d out = cell->track(rays);
  const Particle &a = out.get_particles()[0], &b = out.get_particles()[1];
  const Periodic px = periodic(a.x / 1e-3, b.x / 1e-3, a.xp / 1e-3, b.xp / 1e-3);
  const Periodic py = periodic(a.y / 1e-3, b.y / 1e-3, a.yp / 1e-3, b.yp / 1e-3);
  ASSERT_GT(px.beta, 0);
  ASSERT_GT(py.beta, 0);

  // A matched beam, monochromatic: its Twiss functions along the cell from the lattice's
  // transport table; the phase advance is the integral of ds / beta.
  Bunch6d_twiss twiss;
  twiss.emitt_x = twiss.emitt_y = 1.0;
  twiss.beta_x = px.beta, twiss.alpha_x = px.alpha;
  twiss.beta_y = py.beta, twiss.alpha_y = py.alpha;
  const Bunch6d matched = Bunch6d_QR(proton, 1e9, 1.0, P, twiss, 8000);
  cell->set_tt_nsteps(200);
  const Bunch6d through_cell = cell->track(matched);
  const MatrixNd table = cell->get_transport_table("%S %beta_x %alpha_x %beta_y %alpha_y")[0];
  ASSERT_GT(table.rows(), 150);
  MatrixNd twiss_along(table.rows(), 7);
  double mux = 0.0, muy = 0.0;
  for (Eigen::Index i = 0; i < table.rows(); ++i) {
    if (i > 0) {
      const double ds = table(i, 0) - table(i - 1, 0);
      mux += ds * (1.0 / table(i, 1) + 1.0 / table(i - 1, 1)) / 2.0 / (2.0 * std::numbers::pi);
      muy += ds * (1.0 / table(i, 3) + 1.0 / table(i - 1, 3)) / 2.0 / (2.0 * std::numbers::pi);
    }
    twiss_along.row(i) << table(i, 0), table(i, 1), table(i, 2), mux, table(i, 3), table(i, 4), muy;
  }
  TransferLine line(twiss_along, P);
  ASSERT_NEAR(line.get_length(), 5.0, 1e-12);
  Beam through_line(matched);
  line.track_beam(through_line);

  // The same second moments as through the magnets, and as at the entrance (matched); the
  // particles themselves land where the magnets put them (the phase advance is right).
  const auto m_in = second_moments(matched);
  const auto m_cell = second_moments(through_cell);
  const auto m_line = second_moments(through_line[0]);
  for (size_t k = 0; k < 6; ++k) {
    const double scale = k < 3 ? std::sqrt(m_in[0] * m_in[2]) : std::sqrt(m_in[3] * m_in[5]);
    EXPECT_NEAR(m_line[k], m_cell[k], 2e-3 * scale) << k;
    EXPECT_NEAR(m_cell[k], m_in[k], 5e-2 * scale) << k;   // sampling error ~ sqrt(2 / 8000)
  }
  const double sigma_x = std::sqrt(m_in[0]), sigma_y = std::sqrt(m_in[3]);
  double worst_x = 0.0, worst_y = 0.0;
  for (size_t i = 0; i < matched.size(); ++i) {
    worst_x = std::max(worst_x, std::fabs(through_line[0].get_particles()[i].x - through_cell.get_particles()[i].x));
    worst_y = std::max(worst_y, std::fabs(through_line[0].get_particles()[i].y - through_cell.get_particles()[i].y));
  }
  EXPECT_LT(worst_x, 1e-2 * sigma_x);
  EXPECT_LT(worst_y, 1e-2 * sigma_y);
}
