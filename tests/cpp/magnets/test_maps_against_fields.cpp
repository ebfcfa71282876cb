// The analytic maps against the integration of the same elements' fields: two independent
// implementations of one physics.  The maps are linear in the transverse coordinates, so
// the particles stay close to the axis, where the neglected terms (of relative order
// x'^2 and h x) fall below the tolerances.
#include "element/GenericField.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "magnets/Sextupole.hh"

#include "magnet_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace magnet_test;

namespace {

// Integrates the field of another element over [0, L] of its own z axis.
class IntegratedField : public GenericField {
public:
  IntegratedField(std::shared_ptr<const Element> e, double L) : GenericField(L, 20), source(std::move(e))
  {
    set_odeint_algorithm("rk8pd");
    set_odeint_epsabs(1e-12);
    set_odeint_epsrel(1e-12);
  }
  HLV_CONCRETE_ELEMENT(IntegratedField)
  Field get_field(double x, double y, double z, double t) const override { return source->get_field(x, y, z, t); }
  using Element::get_field;

private:
  std::shared_ptr<const Element> source;
};

void expect_close(const Particle &a, const Particle &b, double tol_x, double tol_t)
{
  EXPECT_NEAR(a.x, b.x, tol_x);
  EXPECT_NEAR(a.xp, b.xp, tol_x);
  EXPECT_NEAR(a.y, b.y, tol_x);
  EXPECT_NEAR(a.yp, b.yp, tol_x);
  EXPECT_NEAR(a.t, b.t, tol_t);
}

} // namespace

TEST(MapsAgainstFields, Quadrupole)
{
  for (double strength : {800.0, -500.0}) {
    auto q = std::make_shared<Quadrupole>(0.6, strength);
    q->set_nsteps(3);
    IntegratedField field(q, 0.6);
    const Particle in = proton(0.05, 0.02, -0.04, 0.03, 1020.0);
    expect_close(tracked(*q, in), tracked(field, in), 1e-9, 1e-9);
  }
}

// The thin kick in the middle of a short sextupole's length, against its field.  The kick
// is kept small enough that the path it bends inside the magnet (of the order of the kick
// times L / 8) changes x^2 - y^2 by less than 1e-6 of itself.
TEST(MapsAgainstFields, Sextupole)
{
  const double L = 1e-3, S = 2e3;
  auto thick = std::make_shared<Sextupole>(L, S);
  Sextupole thin(0.0, S);
  IntegratedField field(thick, L);
  Particle map = proton(2.0, 0.1, -1.0, -0.05);
  const Particle in = map;
  map.drift(L / 2);
  map = tracked(thin, map);
  map.drift(L / 2);
  const Particle integrated = tracked(field, in);
  const double kick = map.xp - in.xp;
  EXPECT_GT(std::fabs(kick), 1e-3);
  EXPECT_NEAR(map.xp, integrated.xp, 1e-5 * std::fabs(kick));
  EXPECT_NEAR(map.yp, integrated.yp, 1e-5 * std::fabs(kick));
  EXPECT_NEAR(map.x, integrated.x, 1e-9);
  EXPECT_NEAR(map.y, integrated.y, 1e-9);
}

// The field is integrated along the entrance z axis until every particle is past the exit
// face, where it is zero; the straight line from there is carried back into the exit
// frame, onto its plane.  The map's dispersion is linear in X: the neglected terms grow
// as the square of the momentum offset (1.4e-6 mrad at 1e-3, 5.6e-6 at 2e-3), so the
// off-momentum particle stays at 5e-4.
TEST(MapsAgainstFields, SectorBendWithGradientForBothSignsOfTheAngle)
{
  for (double angle : {0.2, -0.2}) {
    auto bend = std::make_shared<SBend>(1.0, angle, 1000.0, 0.0, 0.0, 0.3);
    bend->set_nsteps(5);
    const Frame s1 = bend->get_s1();
    IntegratedField field(bend, (s1.origin[2] + 5.0) / 1000.0);
    for (const Particle &in : {proton(0.05, 0.02, -0.04, 0.03, 1000.0), proton(0.0, 0.0, 0.0, 0.0, 1000.5)}) {
      const Particle map = tracked(*bend, in);
      Particle p = tracked(field, in);
      const double n = hypot3(p.xp, p.yp, 1000.0);
      const StaticVector<3> X = StaticVector<3>(p.x, p.y, field.get_length() * 1000.0) / s1;
      const StaticVector<3> d = StaticVector<3>(p.xp / n, p.yp / n, 1000.0 / n) / s1.rotation;
      const double s = -X[2] / d[2];   // mm along the line, negative: back to the plane
      p.x = X[0] + s * d[0];
      p.y = X[1] + s * d[1];
      p.xp = 1000.0 * d[0] / d[2];
      p.yp = 1000.0 * d[1] / d[2];
      p.t += s / p.get_beta();
      SCOPED_TRACE(angle);
      expect_close(map, p, 1e-6, 1e-6);
    }
  }
}
