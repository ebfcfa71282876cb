#include "rf/Pillbox_Cavity.hh"
#include "rf/SW_Structure.hh"
#include "rf/TW_Structure.hh"

#include "support/test_support.hh"
#include "core/Settings.hh"
#include "lattice/Lattice.hh"
#include "rf_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

using namespace rf_test;

namespace {

using cplx = std::complex<double>;
using Analytic = std::function<RF_Field::ComplexField(double, double, double)>;
constexpr double C = 299792458.0;

// An r-z analytic field (Er, Etheta, Ez; Br, Btheta, Bz) seen in Cartesian components.
Analytic cartesian(std::function<RF_Field::ComplexField(double, double)> rz)
{
  return [rz](double x, double y, double z) {
    const double r = std::hypot(x, y), c = x / r, s = y / r;
    const auto [E, B] = rz(r, z);
    return RF_Field::ComplexField{RF_Field::ComplexVector(E[0] * c - E[1] * s, E[0] * s + E[1] * c, E[2]),
                                  RF_Field::ComplexVector(B[0] * c - B[1] * s, B[0] * s + B[1] * c, B[2])};
  };
}

// Maxwell's equations for complex amplitudes with the time factor e^(i k c t), lengths in
// mm: div E = 0, curl E = -i k c B, curl B = i k E / c; the largest residual relative to
// the field's own derivatives.
double maxwell_residual(const Analytic &f, double k, double x, double y, double z)
{
  const double h = 1e-3;
  const auto d = [&](int axis, bool magnetic, int component) {
    double p[3] = {x, y, z}, q[3] = {x, y, z};
    p[axis] += h;
    q[axis] -= h;
    const auto fp = f(p[0], p[1], p[2]), fq = f(q[0], q[1], q[2]);
    return ((magnetic ? fp.second : fp.first)[component] - (magnetic ? fq.second : fq.first)[component]) / (2 * h);
  };
  const auto [E, B] = f(x, y, z);
  double scale = 0.0, worst = 0.0;
  for (int a = 0; a < 3; ++a) scale = std::max({scale, k * std::abs(E[a]), k * C * std::abs(B[a])});
  worst = std::abs(d(0, false, 0) + d(1, false, 1) + d(2, false, 2));
  const cplx curlE[3] = {d(1, false, 2) - d(2, false, 1), d(2, false, 0) - d(0, false, 2), d(0, false, 1) - d(1, false, 0)};
  const cplx curlB[3] = {d(1, true, 2) - d(2, true, 1), d(2, true, 0) - d(0, true, 2), d(0, true, 1) - d(1, true, 0)};
  for (int a = 0; a < 3; ++a) {
    worst = std::max(worst, std::abs(curlE[a] + cplx(0, k * C) * B[a]));
    worst = std::max(worst, C * std::abs(curlB[a] - cplx(0, k / C) * E[a]));
  }
  return worst / scale;
}

MatrixNd matrix(std::initializer_list<std::initializer_list<double>> rows)
{
  MatrixNd m(rows.size(), rows.begin()->size());
  size_t i = 0;
  for (const auto &row : rows) {
    size_t j = 0;
    for (const double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

} // namespace

TEST(TW_Structure, SynchronousHarmonicAtTenMillimetres)
{
  TW_Structure tw(1e7, 0, 3e9, 2 * M_PI / 3, 1);
  tw.set_t0(0.0);
  const auto [E, B] = tw.get_field(10.0, 0.0, 0.0, 0.0);
  EXPECT_NEAR(E[0], 3143767.53, 0.01);
  EXPECT_NEAR(B[1], 0.01048648, 1e-8);
  EXPECT_EQ(E[2], 0.0);
  EXPECT_EQ(B[0], 0.0);
  EXPECT_EQ(B[2], 0.0);
  EXPECT_NEAR(tw.get_cell_length(), 0.0333103, 1e-7);
  EXPECT_TRUE(std::isnan(tw.get_field(40.0, 0.0, 5.0, 0.0).first[2]));
}

TEST(RF_Structures, AnalyticFieldsSatisfyMaxwell)
{
  // Ordinary and evanescent modes of orders 0, 1 and 2, and both branches of the harmonics.
  Pillbox_Cavity pillbox(matrix({{1e6, 3e5, -2e5}, {4e5, 1e5, 2e5}, {-3e5, 2e5, 1e5}}), 3e9, 0.08, 0.02);
  SW_Structure sw(std::vector<double>{1e6, 5e5, 2e5}, 3e9, 0.08, 0.05);
  TW_Structure tw(std::vector<double>{1e6, 4e5, -2e5}, -1, 3e9, 2 * M_PI / 3, 0.05);
  const Analytic fields[] = {
    [&](double x, double y, double z) { return pillbox.get_field_analytic(x, y, z); },
    cartesian([&](double r, double z) { return sw.get_field_analytic(r, z); }),
    cartesian([&](double r, double z) { return tw.get_field_analytic(r, z); }),
  };
  const double k = 2 * M_PI * 3e9 / 2.99792458e11;
  for (const auto &f : fields)
    for (const auto &p : {std::array<double, 3>{5.0, -3.0, 17.0}, std::array<double, 3>{-12.0, 20.0, 4.0}})
      EXPECT_LT(maxwell_residual(f, k, p[0], p[1], p[2]), 1e-6);
}

TEST(Pillbox_Cavity, TM010FieldRadiusAndWindow)
{
  const double a = 1e6;
  Pillbox_Cavity cavity(matrix({{a}}), 3e9, 0.05, 0.05);
  EXPECT_NEAR(1000.0 * cavity.get_aperture_x(), 38.2475799, 1e-6);
  cavity.set_t0(0.0);
  const double k = 2 * M_PI * 3e9 / 2.99792458e11, R = 38.2475799;
  for (const double t : {0.0, 13.0, 40.0}) {
    const auto [E, B] = cavity.get_field(0.0, 0.0, 1.0, t);
    EXPECT_NEAR(E[2], a * std::cos(k * t), 1e-4 * a);
    EXPECT_EQ(E[0], 0.0);
    EXPECT_EQ(B[1], 0.0);
  }
  // Off the axis B_phi = -(a / c) J1(k r) sin(psi), counter-clockwise.
  const double t = 20.0, r = 10.0;
  const double Bphi = -(a / C) * std::cyl_bessel_j(1.0, k * r) * std::sin(k * t);
  EXPECT_NEAR(cavity.get_field(r, 0.0, 1.0, t).second[1], Bphi, 1e-3 * std::fabs(Bphi));
  EXPECT_NEAR(cavity.get_field(0.0, r, 1.0, t).second[0], -Bphi, 1e-3 * std::fabs(Bphi));
  EXPECT_FALSE(std::isnan(cavity.get_field(R * 0.999999999, 0.0, 1.0, t).first[2]));
  EXPECT_TRUE(std::isnan(cavity.get_field(R * 1.0001, 0.0, 1.0, t).first[2]));
  EXPECT_EQ(cavity.get_field(0.0, 0.0, 2.6, t).first[2], 0.0);   // beyond the 2.5 mm of 0.05 cells
}

TEST(Pillbox_Cavity, EqualCavitiesShareOneTable)
{
  std::weak_ptr<const Pillbox_Cavity::Table> first;
  {
    auto c1 = std::make_shared<Pillbox_Cavity>(matrix({{1e6, 2e5}}), 3e9, 0.05, 0.03);
    Pillbox_Cavity c2(matrix({{1e6, 2e5}}), 3e9, 0.05, 0.03);
    Pillbox_Cavity scaled(matrix({{3e6, 6e5}}), 3e9, 0.05, 0.03);
    Pillbox_Cavity other(matrix({{1e6, 3e5}}), 3e9, 0.05, 0.03);
    Pillbox_Cavity wider(matrix({{1e6, 2e5, 0.0}}), 3e9, 0.05, 0.03);
    EXPECT_EQ(c1->get_table(), c2.get_table());
    EXPECT_EQ(c1->get_table(), scaled.get_table());
    EXPECT_NE(c1->get_table(), other.get_table());
    EXPECT_NE(c1->get_table(), wider.get_table());
    EXPECT_EQ(std::static_pointer_cast<Pillbox_Cavity>(c1->clone())->get_table(), c1->get_table());
    c1->set_t0(0.0);
    scaled.set_t0(0.0);
    EXPECT_NEAR(scaled.get_field(3.0, 4.0, 1.0, 7.0).first[2], 3 * c1->get_field(3.0, 4.0, 1.0, 7.0).first[2], 1e-6);
    first = c1->get_table();
  }
  EXPECT_TRUE(first.expired());
  Pillbox_Cavity again(matrix({{1e6, 2e5}}), 3e9, 0.05, 0.03);
  ASSERT_TRUE(again.get_table());
  again.set_t0(0.0);
  EXPECT_NEAR(again.get_field(0.0, 0.0, 0.0, 0.0).first[2], 1.2e6, 1e-3 * 1e6);
}

// Each node of the table is the mode sum at its own point, bit for bit, whatever the
// thread count that filled it: orders 0 to 2, ordinary and evanescent harmonics, a cavity
// starting mid-cell, and thread counts that split the lines unevenly.  The largest
// coefficient is 1, so that the table is not rescaled.  Each table is built right after
// one of other values and the same size was freed: memory handed on from it must not
// show through any node.
TEST(Pillbox_Cavity, TableNodesAreTheModeSumForAnyThreadCount)
{
  const MatrixNd a = matrix({{1.0, 0.3, -0.2}, {0.4, 0.1, 0.2}, {-0.3, 0.2, 0.1}});
  const double frequency = 3e9, L = 0.08, Ncells = -0.02, R = rf_structure_radius(frequency);
  std::vector<Pillbox_Cavity::Node> first;
  for (const size_t threads : {size_t(3), size_t(1), HLV::max_number_of_threads + 2}) {
    test_support::ThreadCount count(threads);
    { const Pillbox_Cavity other(-a, frequency, L, Ncells); }
    const Pillbox_Cavity cavity(a, frequency, L, Ncells);
    const Pillbox_Cavity::Table &t = *cavity.get_table();
    ASSERT_EQ(t.size1(), 203u);
    ASSERT_EQ(t.size2(), 203u);
    ASSERT_EQ(t.size3(), 2u);
    const Pillbox_Cavity::Node *begin = t.data(), *end = begin + 203 * 203 * t.size3();
    if (!first.empty()) {
      EXPECT_EQ(std::memcmp(first.data(), begin, first.size() * sizeof(*begin)), 0) << threads << " threads";
      continue;
    }
    first.assign(begin, end);
    const double dz = rf_structure_full_length(Ncells, 1000.0 * L) / static_cast<double>(t.size3() - 1);
    size_t differing = 0;
    for (size_t i = 0; i < 203; ++i)
      for (size_t j = 0; j < 203; ++j)
        for (size_t l = 0; l < 2; ++l) {
          const auto [E, B] = cavity.get_field_analytic((static_cast<double>(i) - 101) * R / 101,
                                                        (static_cast<double>(j) - 101) * R / 101, l * dz);
          const Pillbox_Cavity::Node expected(E[0], E[1], E[2], B[0], B[1]);
          differing += std::memcmp(&expected, &t.elem(i, j, l), sizeof(expected)) != 0;
        }
    EXPECT_EQ(differing, 0u);
  }
}

TEST(RF_Structures, DefaultStructuresHaveZeroFieldAndWindowsClamp)
{
  Pillbox_Cavity p;
  SW_Structure s;
  TW_Structure t;
  for (RF_Field *f : std::initializer_list<RF_Field *>{&p, &s, &t}) {
    f->set_t0(0.0);
    const auto [E, B] = f->get_field(0.0, 0.0, 0.0, 0.0);
    EXPECT_EQ(E[2], 0.0);
    EXPECT_EQ(B[0], 0.0);
  }
  SW_Structure sw(1e6, 3e9, 0.05, 2.0);
  EXPECT_NEAR(sw.get_length(), 0.1, 1e-12);
  sw.set_z1(5.0);
  EXPECT_NEAR(sw.get_z1(), 0.1, 1e-12);
  sw.set_z0(-1.0);
  EXPECT_EQ(sw.get_z0(), 0.0);
  sw.set_z0(std::nan(""));
  EXPECT_EQ(sw.get_z0(), 0.0);
  EXPECT_EQ(sw.get_nsteps(), 20);
  sw.set_t0(0.0);
  // At z = 0 every harmonic's Ez is sin 0 = 0; on the axis nothing transverse.
  EXPECT_NEAR(sw.get_field(0.0, 0.0, 0.0, 5.0).first[2], 0.0, 1e-6);
  EXPECT_EQ(sw.get_field(0.0, 0.0, 12.0, 5.0).first[0], 0.0);
  // The one-value and the vector constructor find the same table.
  SW_Structure same(std::vector<double>{1e6}, 3e9, 0.05, 2.0);
  EXPECT_EQ(same.get_table(), sw.get_table());
  const auto before = sw.get_table();
  sw.set_cell_length(0.04);
  EXPECT_NE(sw.get_table(), before);
  EXPECT_NEAR(sw.get_length(), 0.08, 1e-12);
}

TEST(RF_Structures, LatticeListsAndScattersItsRFElements)
{
  auto lattice = std::make_shared<Lattice>();
  auto sw = std::make_shared<SW_Structure>(1e6, 3e9, 0.05, 0.05);
  lattice->append_ref(sw);
  auto inner = std::make_shared<Lattice>();
  inner->append_ref(std::make_shared<TW_Structure>(1e6, 0, 3e9, 2 * M_PI / 3, 0.05));
  lattice->append_ref(inner);
  const auto rf = lattice->get_rf_elements();
  ASSERT_EQ(rf.size(), 2u);
  EXPECT_EQ(rf[0].get(), sw.get());
  EXPECT_EQ(lattice->scatter_elements<RF_Field>(1, 1, 1, 0, 0, 0, "entrance"), 2u);
  LogCapture log;
  lattice->align_elements("rf_element");
  EXPECT_EQ(log.text.str(), "");
}
