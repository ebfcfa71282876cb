// The block field query against the point query: every element kind with its own block
// path, and a volume summing several of them, must give each point of a block the very
// numbers its point query gives (losses as NaN included), whatever the other points are.
#include "element/ConstantField.hh"
#include "element/FieldBlock.hh"
#include "fieldmaps/Static_Magnetic_FieldMap_1d.hh"
#include "magnets/Drift.hh"
#include "magnets/Solenoid.hh"
#include "rf/RF_FieldMap_1d.hh"
#include "rf/TW_Field.hh"
#include "volume/Volume.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

const double NaN = std::nan("");

std::shared_ptr<RF_FieldMap_1d_CINT> gun_cell()
{
  const size_t n = 41;
  ComplexMesh1d Ez(n);
  for (size_t k = 0; k < n; ++k)
    Ez.elem(k) = std::complex<double>(3e7 * std::sin(std::numbers::pi * double(k) / double(n - 1)), 2e6);
  auto cell = std::make_shared<RF_FieldMap_1d_CINT>(Ez, 0.1 / double(n - 1), -1, 1.3e9, 1);
  cell->set_t0(10.0);
  return cell;
}

std::shared_ptr<Static_Magnetic_FieldMap_1d<Mesh1d_CINT>> magnetic_lens()
{
  const size_t n = 61;
  Mesh1d Bz(n);
  for (size_t k = 0; k < n; ++k)
    Bz.elem(k) = 0.3 * std::exp(-0.5 * std::pow((double(k) - 30.0) / 8.0, 2));
  return std::make_shared<Static_Magnetic_FieldMap_1d<Mesh1d_CINT>>(Bz, 0.3 / double(n - 1));
}

Mesh1d constant(double v, size_t n = 5)
{
  Mesh1d m(n);
  for (size_t k = 0; k < n; ++k) m.elem(k) = v;
  return m;
}

// A solenoid turned and shifted with an aperture, a gun cell overlapping it, a drift
// and a static field: points are lost at the aperture, summed over entries and turned.
std::shared_ptr<Volume> mixed_volume()
{
  auto v = std::make_shared<Volume>();
  auto solenoid = std::make_shared<Solenoid>(0.3, 0.4, 0.04);
  solenoid->set_aperture(0.03);
  v->add_ref(solenoid, 0.002, -0.001, 0.05, 0.1, 0.02, -0.03);
  v->add_ref(gun_cell(), 0, 0, 0);
  v->add_ref(std::make_shared<Drift>(0.4), 0, 0, 0.4);
  v->set_static_Bfield(0.0, 1e-3, 0.0);
  v->set_static_Efield(2e3, 0.0, 0.0);
  return v;
}

// Points over and around a metre of beam line: on the axis, near it, out at the
// apertures and the solenoid's table edge, and coordinates that are not numbers.
FieldBlock points(double reach_mm)
{
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> r(-90.0, 90.0), near(-3.0, 3.0), z(-100.0, reach_mm + 100.0);
  FieldBlock b;
  b.n = FieldBlock::capacity;
  for (size_t k = 0; k < b.n; ++k) {
    const bool close = k % 2 == 0;
    b.x[k] = close ? near(rng) : r(rng);
    b.y[k] = close ? near(rng) : r(rng);
    b.z[k] = z(rng);
  }
  b.x[0] = b.y[0] = 0.0;
  b.x[1] = NaN;
  b.z[2] = NaN;
  b.y[3] = std::numeric_limits<double>::infinity();
  return b;
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void expect_as_point_by_point(const Element &element, double reach_mm, double t)
{
  FieldBlock b = points(reach_mm);
  element.get_fields(b, t);
  for (size_t k = 0; k < b.n; ++k) {
    const auto [E, B] = element.get_field(b.x[k], b.y[k], b.z[k], t);
    const double block[6] = {b.Ex[k], b.Ey[k], b.Ez[k], b.Bx[k], b.By[k], b.Bz[k]};
    const double point[6] = {E[0], E[1], E[2], B[0], B[1], B[2]};
    for (int m = 0; m < 6; ++m)
      EXPECT_TRUE(same(block[m], point[m])) << "point " << k << " (" << b.x[k] << ", " << b.y[k] << ", " << b.z[k]
                                            << ") component " << m << ": " << block[m] << " vs " << point[m];
  }
}

} // namespace

TEST(FieldBlocks, EachPointAsItsOwnQuery)
{
  auto uniform = std::make_shared<ConstantField>(0.5);
  uniform->set_static_Efield(1e5, -2e5, 3e5);
  uniform->set_static_Bfield(0.1, 0.0, -0.2);
  const struct {
    std::string name;
    std::shared_ptr<const Element> element;
    double reach_mm;
  } cases[] = {
    {"solenoid", std::make_shared<Solenoid>(0.5, 0.2, 0.05), 500.0},
    {"layered solenoid", std::make_shared<Solenoid>(0.2, 0.3, 0.02, 0.03, 3), 200.0},
    {"drift", std::make_shared<Drift>(0.5), 500.0},
    {"constant field", uniform, 500.0},
    {"RF map", gun_cell(), 100.0},
    {"magnetic map", magnetic_lens(), 300.0},
    // Its own field is not the map's: the block query must not take the map's.
    {"travelling wave", std::make_shared<TW_Field>(2e7, constant(1e4), constant(5e3), constant(0.02), 2.856e9,
                                                  2 * std::numbers::pi / 3, 3),
     100.0},
    {"volume", mixed_volume(), 800.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const double t : {0.0, 123.4})
      expect_as_point_by_point(*c.element, c.reach_mm, t);
  }
}

// A volume point lost at one entry is not asked of the entries after it: a field that
// fails for it there would otherwise fail the whole block.
TEST(FieldBlocks, VolumeAsksNoEntryForAPointAlreadyLost)
{
  struct Refusing : ConstantField {
    using ConstantField::ConstantField;
    Field get_field(double x, double y, double z, double t) const override
    {
      if (std::fabs(x) > 20.0)
        throw std::runtime_error("asked for a lost point");
      return ConstantField::get_field(x, y, z, t);
    }
    void get_fields(FieldBlock &b, double t) const override { Element::get_fields(b, t); }
  };
  Volume v;
  auto collimator = std::make_shared<Drift>(0.1);
  collimator->set_aperture(0.02);
  v.add_ref(collimator, 0, 0, 0);
  v.add_ref(std::make_shared<Refusing>(1.0), 0, 0, 0);
  FieldBlock b;
  b.n = 2;
  b.x[0] = 1.0, b.x[1] = 30.0;
  b.y[0] = b.y[1] = 0.0;
  b.z[0] = b.z[1] = 50.0;
  v.get_fields(b, 0.0);
  EXPECT_EQ(b.Bz[0], 0.0);
  EXPECT_TRUE(std::isnan(b.Bz[1]));
}
