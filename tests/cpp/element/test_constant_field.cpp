// A field-free ConstantField drifts its particles on straight lines instead of
// integrating them; losses fall where the integration puts them.
#include "element/ConstantField.hh"
#include "element/TransportTable.hh"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const double proton = 938.27208816;

Particle particle(double Pc, double x, double xp, double y, double yp)
{
  Particle p(x, xp, y, yp, 0.0, Pc);
  p.mass = proton;
  p.Q = 1.0;
  p.N = 1.0;
  p.lifetime = 1e6;
  return p;
}

Particle track_one(Element &e, const Particle &p, bool backward = false)
{
  Bunch6d b;
  b.append(std::vector<Particle>{p});
  Beam beam(b);
  e.track_beam(beam, backward);
  return beam[0].get_particle(0);
}

TEST(ConstantField, WithoutFieldTheParticleDriftsExactlyAndAsTheIntegrationWould)
{
  const Particle in = particle(150.0, 1.0, 2.0, -0.5, -3.0);
  for (bool backward : {false, true}) {
    ConstantField drift(1.5);
    drift.set_nsteps(7);
    GenericField integrated(1.5, 7);   // no field either, integrated by rk2
    Particle expected = in;
    expected.drift(backward ? -1.5 : 1.5);
    const Particle out = track_one(drift, in, backward), ref = track_one(integrated, in, backward);
    for (double Particle::*m : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t,
                                &Particle::Pc, &Particle::lifetime}) {
      EXPECT_EQ(out.*m, expected.*m) << backward;
      EXPECT_NEAR(out.*m, ref.*m, 1e-9 * std::fabs(ref.*m) + 1e-12) << backward;
    }
  }
}

TEST(ConstantField, WithoutFieldLossesFallAtTheStepWhereTheParticleIsOutside)
{
  struct Case {
    double Pc, xp;
    double S_lost;
  } cases[] = {
    {100.0, 5.0, 0.5},    // x reaches the 2.5 mm edge at the middle (edge excluded)
    {100.0, 0.0, NAN},    // stays inside
    {-100.0, 0.0, 0.0},   // moving backwards: no positive longitudinal momentum
  };
  for (const Case &c : cases) {
    ConstantField e(1.0);
    e.set_nsteps(10);
    e.set_aperture(0.0025, 0.0025, "rectangular");
    const Particle out = track_one(e, particle(c.Pc, 0.0, c.xp, 0.0, 0.0));
    if (std::isnan(c.S_lost))
      EXPECT_TRUE(out.is_valid());
    else
      EXPECT_DOUBLE_EQ(out.S_lost, c.S_lost) << c.Pc << " " << c.xp;
  }
}

TEST(ConstantField, AnyFieldIsStillIntegrated)
{
  ConstantField e(1.0);
  e.set_static_Bfield(0.0, 1e-3, 0.0);
  const Particle in = particle(150.0, 0.0, 0.0, 0.0, 0.0);
  const Particle out = track_one(e, in);
  EXPECT_NE(out.xp, 0.0);
}

} // namespace
