// The solenoid's map against field integration through the exact field of the same
// solenoid: two independent descriptions of one magnet.
#include "magnets/Solenoid.hh"

#include "element/GenericField.hh"
#include "lattice/Lattice.hh"
#include "magnet_fixtures.hh"
#include "magnets/Drift.hh"
#include "volume/Volume.hh"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The solenoid's exact field over its length and F beyond either end.
class SolenoidFieldRegion : public GenericField {
public:
  explicit SolenoidFieldRegion(const Solenoid &s)
    : GenericField(s.get_length() + 2.0 * s.get_F() / 1000.0, 1), solenoid(s)
  {
    set_odeint_algorithm("rk8pd");
    set_odeint_epsabs(1e-10);
  }
  HLV_CONCRETE_ELEMENT(SolenoidFieldRegion)

  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override
  {
    const double r = std::hypot(x, y);
    const auto [Br, Bz] = solenoid.get_field_exact(r, z - solenoid.get_F() - 500.0 * solenoid.get_length());
    return Field(StaticVector<3>(), StaticVector<3>(r > 0 ? Br * x / r : 0.0, r > 0 ? Br * y / r : 0.0, Bz));
  }

private:
  Solenoid solenoid;
};

// Drift to the solenoid, its map, drift beyond it: `gap` [m] farther than its field reaches.
Particle mapped(const Solenoid &s, Particle p, double gap = 0.0)
{
  p.drift(s.get_F() / 1000.0 + gap);
  s.track0(p, 0, 4, 4, 0);
  p.drift(s.get_F() / 1000.0 + gap);
  return p;
}

Particle electron(double x, double xp, double y, double yp, double Pc)
{
  Particle p(x, xp, y, yp, 0.0, Pc);
  p.mass = 0.51099895;
  p.Q = -1.0;
  p.N = 1.0;
  return p;
}

} // namespace

TEST(SolenoidIntegration, MapAgreesWithTheIntegratedField)
{
  // k = B / (2 B rho) = 1.5 / m, 1.5 rad over 1 m.  The soft ends of the sheet and the
  // field's cut at 1e-4 of its centre value (see below) move the particle by a few 1e-4 of
  // its amplitude (0.05 mm) from where the hard edges take it.
  const Solenoid s(1.0, 1.0, 0.0002);
  SolenoidFieldRegion region(s);
  for (const Particle &p0 : {electron(0.05, 0.02, -0.02, 0.01, 100.0), electron(-0.03, -0.03, 0.04, 0.0, 100.0)}) {
    const Particle a = mapped(s, p0), b = magnet_test::tracked(region, p0);
    ASSERT_TRUE(b.is_valid());
    EXPECT_NEAR(a.x, b.x, 2e-5);
    EXPECT_NEAR(a.xp, b.xp, 2e-5);
    EXPECT_NEAR(a.y, b.y, 2e-5);
    EXPECT_NEAR(a.yp, b.yp, 2e-5);
    EXPECT_NEAR(a.t, b.t, 1e-8);   // the path in the field: about 5e-6 mm beyond the axis
    EXPECT_GT(std::fabs(a.x - p0.x), 0.01);
  }
}

TEST(SolenoidIntegration, LongSolenoidTurnsTheParticleByBLOverTwoBRho)
{
  // B = 0.5 T, L = 2 m, P = 200 MeV/c: B rho = 200 / 299.792458 T m, theta = 0.7495 rad.
  const Solenoid s(2.0, 0.5, 0.002);
  SolenoidFieldRegion region(s);
  const Particle p = magnet_test::tracked(region, electron(0.5, 0.0, 0.0, 0.0, 200.0));
  const double theta = 0.5 * 2.0 / (2.0 * 200.0 / 299.792458);
  // The field is cut where it has fallen to 1e-4 of its centre value, so the integration
  // starts in a field of 1e-4 B without the entrance kick that field would have given:
  // an error of that order of the angle.
  EXPECT_NEAR(std::atan2(p.y, p.x), theta, 2e-4 * theta);   // a negative charge turns anticlockwise
  const Particle m = mapped(s, electron(0.5, 0.0, 0.0, 0.0, 200.0));
  EXPECT_NEAR(std::atan2(m.y, m.x), theta, 1e-12);
}

// In a volume the solenoid acts through its tabulated field, integrated step by step: the
// bunch must come out as through the exact field of its sheets, up to the table's
// interpolation, and, beyond the field, with the mechanical angular momentum it brought in
// (Busch's theorem: the field is axisymmetric, so the canonical angular momentum is kept,
// and its field part is gone outside; the field cut at 1e-4 of its centre value leaves a
// few 1e-4 of it).
TEST(SolenoidIntegration, VolumeThroughTheTableAgreesWithTheExactField)
{
  const auto s = std::make_shared<Solenoid>(1.0, 1.0, 0.02);
  const double gap = 0.1, F = s->get_F() / 1000.0;
  Bunch6d in;
  in.append({electron(0.5, 2.0, -0.2, 1.0, 100.0), electron(-3.0, -3.0, 4.0, 0.0, 100.0)});
  const auto through = [&](std::shared_ptr<Element> e, double z) {
    Volume volume;
    volume.add(e, 0.0, 0.0, z);
    volume.add(std::make_shared<Drift>(gap), 0.0, 0.0, 2.0 * F + 1.0 + gap);
    volume.odeint_algorithm = "rk8pd";
    volume.odeint_epsabs = 1e-10;
    return volume.track(in);
  };
  const Bunch6d table = through(s, gap + F), exact = through(std::make_shared<SolenoidFieldRegion>(*s), gap);
  ASSERT_EQ(table.size(), 2u);
  ASSERT_EQ(exact.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Particle &p0 = in.get_particle(i), &a = table.get_particle(i), &b = exact.get_particle(i);
    EXPECT_GT(std::fabs(a.xp - p0.xp), 0.5);
    const double r = std::hypot(b.x, b.y), slope = std::hypot(b.xp, b.yp);
    EXPECT_NEAR(a.x, b.x, 1e-4 * r);
    EXPECT_NEAR(a.y, b.y, 1e-4 * r);
    EXPECT_NEAR(a.xp, b.xp, 1e-4 * slope);
    EXPECT_NEAR(a.yp, b.yp, 1e-4 * slope);
    const double L0 = p0.x * p0.yp - p0.y * p0.xp, L1 = a.x * a.yp - a.y * a.xp;
    EXPECT_NEAR(L1, L0, 1e-3 * std::fabs(L0));
  }
}
