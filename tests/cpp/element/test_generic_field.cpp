#include "element/ConstantField.hh"
#include "element/GenericField.hh"
#include "element/Parallel_ODE_Solver.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"
#include "element/TransportTable.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double electron = 0.51099895;
const double proton = 938.27208816;
const std::vector<const char *> ALGORITHMS = {"analytic", "leapfrog", "rk2",     "rk4",               "rkf45",
                                              "rkck",     "rk8pd",    "msadams", "implicit_midpoint", "yoshida4"};

struct ErrorCapture {
  std::ostringstream text;
  std::streambuf *old;
  ErrorCapture() : old(std::clog.rdbuf(text.rdbuf())) { HLV::error(0); }
  ~ErrorCapture() { std::clog.rdbuf(old); }
};

Particle particle(double mass, double Pc, double x = 0.0, double xp = 0.0, double y = 0.0, double yp = 0.0)
{
  Particle p(x, xp, y, yp, 0.0, Pc);
  p.mass = mass;
  p.Q = 1.0;
  p.N = 1.0;
  return p;
}

Beam beam_of(const std::vector<Particle> &ps)
{
  Bunch6d b;
  b.append(ps);
  return Beam(b);
}

Particle track_one(GenericField &e, const Particle &p)
{
  Beam beam = beam_of({p});
  e.track_beam(beam);
  return beam[0].get_particle(0);
}

// A field given by a function of z, for losses and non-uniform fields.
class FieldOfZ : public GenericField {
public:
  using Function = Field (*)(double z);
  FieldOfZ(double L, size_t n, Function f) : GenericField(L, n), field(f) {}
  HLV_CONCRETE_ELEMENT(FieldOfZ)
  using Element::get_field;
  Field get_field(double, double, double z, double) const override { return field(z); }

private:
  Function field;
};

TEST(Parallel_ODE_Solver, UnknownNameIsRefusedAndTheAlgorithmKept)
{
  Parallel_ODE_Solver s;
  EXPECT_STREQ(s.get_odeint_algorithm(), "rk2");
  EXPECT_EQ(s.get_odeint_epsabs(), 0.001);
  EXPECT_EQ(s.get_odeint_epsrel(), 0.0);
  ASSERT_TRUE(s.set_odeint_algorithm("rkf45"));
  ErrorCapture capture;
  EXPECT_FALSE(s.set_odeint_algorithm("RK4"));
  EXPECT_EQ(capture.text.str(), "error: unknown ODE integration algorithm 'RK4'\n");
  EXPECT_STREQ(s.get_odeint_algorithm(), "rkf45");
  for (const char *name : ALGORITHMS) {
    ASSERT_TRUE(s.set_odeint_algorithm(name));
    EXPECT_STREQ(s.get_odeint_algorithm(), name);
  }
}

int rhs_zero(double, const double[], double f[], void *)
{
  std::fill(f, f + 10, 0.0);
  return 0;
}

TEST(Parallel_ODE_Solver, DriversOnlyForTheGslAlgorithms)
{
  std::vector<gsl_odeiv2_system> systems(3, gsl_odeiv2_system{rhs_zero, nullptr, 10, nullptr});
  Parallel_ODE_Solver s;
  for (const char *name : ALGORITHMS) {
    s.set_odeint_algorithm(name);
    s.init_gsl_drivers(systems, 1e-6, 1e-7);
    const bool gsl = std::strcmp(name, "analytic") != 0 && std::strcmp(name, "leapfrog") != 0;
    EXPECT_EQ(s.uses_gsl_drivers(), gsl) << name;
    for (size_t i = 0; gsl && i < 3; ++i)
      EXPECT_NE(s.driver(i), nullptr);
    s.init_gsl_drivers({});
    s.free_gsl_drivers();
  }
  EXPECT_EQ(s.get_odeint_epsabs(), 1e-6);
  EXPECT_EQ(s.get_odeint_epsrel(), 1e-7);
}

TEST(GenericField, ZeroFieldIsAStraightLineForEveryAlgorithm)
{
  for (const char *name : ALGORITHMS) {
    GenericField e(1.0, 7);
    e.set_odeint_algorithm(name);
    const Particle in = particle(electron, 1.0);
    const Particle out = track_one(e, in);
    ASSERT_TRUE(out.is_valid()) << name;
    EXPECT_NEAR(out.t, 1122.9959603226998, 1e-9) << name;
    EXPECT_EQ(out.Pc, 1.0) << name;
    EXPECT_EQ(out.x, 0.0) << name;
    EXPECT_EQ(out.xp, 0.0) << name;
    // Proper time: the flight time over gamma.
    EXPECT_TRUE(std::isinf(out.lifetime)) << name;
  }
  for (const char *name : ALGORITHMS) {
    GenericField e(2.0, 3);
    e.set_odeint_algorithm(name);
    Particle in = particle(proton, 50.0, 1.0, 3.0, -2.0, -1.0);
    in.lifetime = 1e6;
    const Particle out = track_one(e, in);
    const double flight = 2000.0 * std::sqrt(1e6 + 9.0 + 1.0) / 1000.0 * std::hypot(proton, 50.0) / 50.0;
    EXPECT_NEAR(out.x, 1.0 + 6.0, 1e-9) << name;
    EXPECT_NEAR(out.y, -2.0 - 2.0, 1e-9) << name;
    EXPECT_NEAR(out.xp, 3.0, 1e-12) << name;
    EXPECT_NEAR(out.t, flight, 1e-6) << name;
    EXPECT_NEAR(out.lifetime, 1e6 - flight * proton / std::hypot(proton, 50.0), 1e-6) << name;
  }
}

TEST(ConstantField, ElectricFieldAcceleratesAProtonAsExpected)
{
  ConstantField e(1.0);
  e.set_static_Efield(0, 0, 1e6);
  ASSERT_TRUE(e.set_odeint_algorithm("rk8pd"));
  e.set_odeint_epsabs(1e-10);
  const Particle out = track_one(e, particle(proton, 100.0));
  EXPECT_NEAR(out.Pc, 109.03289398319886, 1e-6);
  // One step of 1 m: the exact push, and a fourth- and a second-order method.
  for (const char *name : {"analytic", "rk4", "implicit_midpoint"}) {
    e.set_odeint_algorithm(name);
    EXPECT_NEAR(track_one(e, particle(proton, 100.0)).Pc, 109.03289398319886, 1e-4) << name;
  }
}

TEST(ConstantField, MagneticFieldKeepsPcExactlyForEveryAlgorithm)
{
  // The proton turns back at z = 667 mm: every algorithm loses it there or before, the
  // others keep it alive; none changes Pc.
  for (const char *name : ALGORITHMS) {
    ConstantField e(1.0);
    e.set_nsteps(10);
    e.set_static_Bfield(0, 0.5, 0);
    e.set_odeint_algorithm(name);
    const Particle out = track_one(e, particle(proton, 100.0));
    if (std::strcmp(name, "analytic") == 0)
      EXPECT_NEAR(out.Pc, 100.0, 1e-12) << name;
    else
      EXPECT_EQ(out.Pc, 100.0) << name;
    EXPECT_GT(std::fabs(out.xp), 100.0) << name;
  }
}

Element::Field vertical_B(double) { return {StaticVector<3>(), StaticVector<3>(0, 0.5, 0)}; }

TEST(GenericField, ArcThroughAUniformMagneticField)
{
  // 200 mm of a 667 mm radius: the slope is -tan(asin(0.2 / radius)).  Q v x B with v
  // along z and B along y bends towards -x.  (No edges: yoshida4's stages reach beyond
  // the step.)
  const double radius = 100.0 / 299.792458 / 0.5;
  for (const char *name : ALGORITHMS) {
    FieldOfZ e(0.2, 4, vertical_B);
    e.set_odeint_algorithm(name);
    const Particle out = track_one(e, particle(proton, 100.0));
    ASSERT_TRUE(out.is_valid()) << name;
    const double tol = std::strcmp(name, "leapfrog") == 0 ? 5.0 : 0.1;
    EXPECT_NEAR(out.xp, -1000.0 * std::tan(std::asin(0.2 / radius)), tol) << name;
    EXPECT_NEAR(out.x, -1000.0 * radius * (1.0 - std::cos(std::asin(0.2 / radius))), tol) << name;
  }
}

TEST(ConstantField, FieldCoversTheElementWithBothEnds)
{
  ConstantField e(2.0);
  e.set_static_Efield(0, 0, 1e6);
  EXPECT_EQ(e.get_field(0, 0, 0.0, 0).first[2], 1e6);
  EXPECT_EQ(e.get_field(0, 0, 2000.0, 0).first[2], 1e6);
  EXPECT_EQ(e.get_field(0, 0, std::nextafter(0.0, -1.0), 0).first[2], 0.0);
  EXPECT_EQ(e.get_field(0, 0, std::nextafter(2000.0, 3000.0), 0).first[2], 0.0);
}

// NaN in one component from z = 400 mm on.
template <int component>
Element::Field nan_beyond_400(double z)
{
  Element::Field f;
  if (z >= 400.0)
    (component < 3 ? f.first[component] : f.second[component - 3]) = nan_;
  return f;
}

TEST(GenericField, NonFiniteFieldComponentLosesTheParticleInside)
{
  const std::vector<FieldOfZ::Function> fields = {nan_beyond_400<0>, nan_beyond_400<1>, nan_beyond_400<2>,
                                                  nan_beyond_400<3>, nan_beyond_400<4>, nan_beyond_400<5>};
  for (const char *name : ALGORITHMS)
    for (size_t c = 0; c < fields.size(); ++c) {
      FieldOfZ e(1.0, 10, fields[c]);
      e.set_odeint_algorithm(name);
      const Particle out = track_one(e, particle(proton, 100.0));
      EXPECT_FALSE(std::isnan(out.S_lost)) << name << " component " << c;
      EXPECT_GE(out.S_lost, 0.3) << name << " component " << c;
      EXPECT_LE(out.S_lost, 0.4 + 1e-12) << name << " component " << c;
    }
}

TEST(GenericField, ApertureLosesInsideTheElement)
{
  for (const char *name : ALGORITHMS) {
    GenericField e(1.0, 10);
    e.set_aperture(0.0025, 0.0025, "rectangular");
    e.set_odeint_algorithm(name);
    // x crosses 2.5 mm at z = 500 mm.
    const Particle out = track_one(e, particle(proton, 100.0, 0.0, 5.0));
    EXPECT_GE(out.S_lost, 0.4) << name;
    EXPECT_LE(out.S_lost, 0.6) << name;
  }
}

TEST(GenericField, ReflectedParticleIsLostInsteadOfHanging)
{
  for (const char *name : ALGORITHMS) {
    ConstantField e(1.0);
    e.set_nsteps(4);
    e.set_static_Efield(0, 0, -1e9);   // 1 GeV/m against a 10 MeV/c proton
    e.set_odeint_algorithm(name);
    const Particle out = track_one(e, particle(proton, 10.0));
    EXPECT_FALSE(std::isnan(out.S_lost)) << name;
    EXPECT_LT(out.S_lost, 1.0) << name;
  }
}

template <typename Bytes>
bool same_bytes(const Bytes &a, const Bytes &b)
{
  return std::memcmp(&a, &b, sizeof(Bytes)) == 0;
}

TEST(GenericField, ResultsAreBitIdenticalForAnyThreadCount)
{
  std::vector<Particle> ps;
  for (int i = 0; i < 257; ++i) {
    Particle p = particle(proton, 80.0 + i * 0.1, std::sin(i) * 2.0, std::cos(i) * 3.0, std::cos(3 * i), std::sin(5 * i));
    p.anomalous_magnetic_moment = 1.79;
    p.Sz = 1.0;
    ps.push_back(p);
  }
  const size_t saved = HLV::number_of_threads;
  for (const char *name : ALGORITHMS) {
    ConstantField e(0.5);
    e.set_nsteps(5);
    e.set_static_Efield(1e5, 0, 2e6);
    e.set_static_Bfield(0.1, 0.2, 0.3);
    e.set_odeint_algorithm(name);
    Beam one = beam_of(ps), all = beam_of(ps);
    HLV::number_of_threads = 1;
    e.track_beam(one);
    HLV::number_of_threads = HLV::max_number_of_threads;
    e.track_beam(all);
    for (size_t i = 0; i < ps.size(); ++i)
      ASSERT_TRUE(same_bytes(one[0].get_particle(i), all[0].get_particle(i))) << name << " particle " << i;
  }
  HLV::number_of_threads = saved;
}

Element::Field mixed_field(double)
{
  return {StaticVector<3>(1e5, -2e5, 2e6), StaticVector<3>(0.01, 0.02, 0.03)};
}

TEST(GenericField, AlgorithmsAgreeInAMixedField)
{
  // The field has no edges: yoshida4's stages reach beyond the step.
  auto run = [](const char *name) {
    FieldOfZ e(0.5, 200, mixed_field);
    e.set_odeint_algorithm(name);
    e.set_odeint_epsabs(1e-9);
    Particle p = particle(proton, 100.0, 1.0, 2.0, -1.0, 0.5);
    p.anomalous_magnetic_moment = 1.79;
    p.Sx = 1.0;
    p.lifetime = 1e4;
    return track_one(e, p);
  };
  const Particle ref = run("rk8pd");
  for (const char *name : ALGORITHMS) {
    const Particle p = run(name);
    // The fixed-step methods take the 200 element steps as they are; the leapfrog's
    // proper time is a first-order Euler sum.
    const bool fixed = std::strcmp(name, "implicit_midpoint") == 0 || std::strcmp(name, "yoshida4") == 0;
    const bool leapfrog = std::strcmp(name, "leapfrog") == 0;
    const double tol = leapfrog ? 1e-1 : fixed ? 1e-3 : 1e-5;
    EXPECT_NEAR(p.x, ref.x, tol) << name;
    EXPECT_NEAR(p.xp, ref.xp, tol) << name;
    EXPECT_NEAR(p.y, ref.y, tol) << name;
    EXPECT_NEAR(p.yp, ref.yp, tol) << name;
    EXPECT_NEAR(p.t, ref.t, tol) << name;
    EXPECT_NEAR(p.Pc, ref.Pc, tol) << name;
    EXPECT_NEAR(p.lifetime, ref.lifetime, leapfrog ? 20 * tol : tol) << name;
    EXPECT_NEAR(p.Sx, ref.Sx, 100 * tol) << name;
    EXPECT_NEAR(p.Sy, ref.Sy, 100 * tol) << name;
    EXPECT_NEAR(p.Sz, ref.Sz, 100 * tol) << name;
  }
}

TEST(GenericField, EndFieldKicksUndoThemselvesBackwards)
{
  for (const char *name : {"rk8pd", "analytic"}) {
    ConstantField e(1.0);
    e.set_nsteps(20);
    e.set_static_Bfield(0, 0, 0.5);
    e.enable_end_fields();
    e.set_odeint_algorithm(name);
    e.set_odeint_epsabs(1e-10);
    const Particle in = particle(proton, 100.0, 0.1, 0.0, -0.05, 0.0);
    Beam beam = beam_of({in});
    e.track_beam(beam);
    const Particle mid = beam[0].get_particle(0);
    // The entrance kick gives the particle the angular momentum of the solenoid's edge.
    EXPECT_GT(std::fabs(mid.yp) + std::fabs(mid.xp), 0.05) << name;
    e.track_beam(beam, true);
    const Particle &out = beam[0].get_particle(0);
    // The kicks change Pz a little, so they undo each other only to second order.
    EXPECT_NEAR(out.x, in.x, 1e-3) << name;
    EXPECT_NEAR(out.y, in.y, 1e-3) << name;
    EXPECT_NEAR(out.xp, in.xp, 1e-3) << name;
    EXPECT_NEAR(out.yp, in.yp, 1e-3) << name;
  }
}

// A longitudinal field Ez, Bz with smooth ends a few mm long, and the radial fields of its
// ends to first order in r: E_r = -r/2 dEz/dz, B_r = -r/2 dBz/dz.  The field is Ez f(z),
// Bz f(z), f rising at margin and falling margin + inner later (mm).
class SoftEdgeField : public GenericField {
public:
  SoftEdgeField(double inner, double margin, double Ez_, double Bz_)
    : GenericField((inner + 2.0 * margin) / 1000.0, 1), z1(margin), z2(margin + inner), Ez(Ez_), Bz(Bz_)
  {
  }
  HLV_CONCRETE_ELEMENT(SoftEdgeField)
  using Element::get_field;
  Field get_field(double x, double y, double z, double) const override
  {
    const double a = 2.0, u1 = std::tanh((z - z1) / a), u2 = std::tanh((z - z2) / a);
    const double f = 0.5 * (u1 - u2), df = 0.5 * ((1.0 - u1 * u1) - (1.0 - u2 * u2)) / a;
    Field field;
    field.first = StaticVector<3>(-0.5 * x * Ez * df, -0.5 * y * Ez * df, Ez * f);
    field.second = StaticVector<3>(-0.5 * x * Bz * df, -0.5 * y * Bz * df, Bz * f);
    return field;
  }

private:
  double z1, z2, Ez, Bz;
};

// A slow proton (300 MeV/c, beta 0.3) through a solenoid and through an electric gap: the
// hard-edge field with its end kicks, between two field-free stretches, leaves it with
// the slopes of integrating the smooth ends.
TEST(GenericField, EndFieldKicksMatchTheIntegrationOfSmoothEnds)
{
  const double margin = 100.0, inner = 500.0;   // mm
  for (const auto &[Ez, Bz] : {std::pair{0.0, 0.5}, {5e6, 0.0}, {-3e6, 0.3}}) {
    SoftEdgeField smooth(inner, margin, Ez, Bz);
    smooth.set_odeint_algorithm("rk8pd");
    smooth.set_odeint_epsabs(1e-12);
    ConstantField before(margin / 1000.0), hard(inner / 1000.0), after(margin / 1000.0);
    hard.set_static_Efield(0, 0, Ez);
    hard.set_static_Bfield(0, 0, Bz);
    hard.enable_end_fields();
    hard.set_odeint_algorithm("rk8pd");
    hard.set_odeint_epsabs(1e-12);
    const Particle in = particle(proton, 300.0, 5.0, 0.0, -2.0, 0.0);
    const Particle a = track_one(smooth, in);
    const Particle b = track_one(after, track_one(hard, track_one(before, in)));
    const double scale = std::hypot(a.xp - in.xp, a.yp - in.yp);
    EXPECT_NEAR(b.xp, a.xp, 0.01 * scale) << Ez << " " << Bz;
    EXPECT_NEAR(b.yp, a.yp, 0.01 * scale) << Ez << " " << Bz;
    EXPECT_NEAR(b.x, a.x, 0.01 * std::fabs(a.x - in.x) + 1e-3) << Ez << " " << Bz;
    EXPECT_NEAR(b.y, a.y, 0.01 * std::fabs(a.y - in.y) + 1e-3) << Ez << " " << Bz;
  }
}

TEST(GenericField, EndFieldsWithoutLongitudinalFieldChangeNothing)
{
  ConstantField a(1.0), b(1.0);
  a.set_static_Bfield(0.3, 0, 0);
  b.set_static_Bfield(0.3, 0, 0);
  b.enable_end_fields();
  const Particle in = particle(proton, 100.0, 2.0, 1.0, -1.0, 0.0);
  EXPECT_TRUE(same_bytes(track_one(a, in), track_one(b, in)));
}

Element::Field nan_Bz_at_exit(double z)
{
  Element::Field f;
  if (z > 900.0)
    f.second[2] = nan_;
  return f;
}

TEST(GenericField, EndFieldThatIsNotFiniteLosesTheParticlesThere)
{
  FieldOfZ e(1.0, 10, nan_Bz_at_exit);
  e.enable_end_fields();
  e.set_odeint_algorithm("analytic");
  // The last step samples the field at its start, z = 900 mm, which is finite.
  const Particle out = track_one(e, particle(proton, 100.0));
  EXPECT_EQ(out.S_lost, 1.0);
}

// An accelerating gap whose Ez oscillates in time, Ez = E0 cos(k t): its end kicks read
// the field at the bunch's time.
class OscillatingGap : public GenericField {
public:
  OscillatingGap() : GenericField(0.1, 10) { enable_end_fields(); }
  HLV_CONCRETE_ELEMENT(OscillatingGap)
  using Element::get_field;
  Field get_field(double, double, double, double t) const override
  {
    Field f;
    f.first[2] = 2e7 * std::cos(0.02 * t);
    return f;
  }
};

// One particle whose state is not finite is lost alone: the end kicks of the others come
// from the field at the mean time of the finite ones, so they leave exactly as they do
// without it.
TEST(GenericField, EndFieldsReadTheTimeOfTheFiniteParticlesOnly)
{
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Particle> good = {particle(electron, 10.0, 1.0, 0.5, -0.5, 0.2),
                                particle(electron, 10.0, -2.0, 0.0, 1.0, -0.3)};
  good[1].t = 40.0;
  double Particle::*const fields[] = {&Particle::t, &Particle::t, &Particle::t, &Particle::x, &Particle::Pc};
  const double values[] = {nan_, inf, -inf, nan_, nan_};
  for (const char *name : {"rk2", "analytic"})
    for (bool backward : {false, true}) {
      OscillatingGap gap;
      gap.set_odeint_algorithm(name);
      Beam alone = beam_of(good);
      gap.track_beam(alone, backward);
      ASSERT_EQ(alone[0].get_ngood(), 2u);
      for (size_t k = 0; k < std::size(values); ++k) {
        Particle bad = particle(electron, 10.0, 0.5, 0.1, 0.5, 0.1);
        bad.*fields[k] = values[k];
        Beam beam = beam_of({good[0], bad, good[1]});
        gap.track_beam(beam, backward);
        const Bunch6d &out = beam[0];
        EXPECT_TRUE(same_bytes(out.get_particle(0), alone[0].get_particle(0))) << name << " case " << k;
        EXPECT_TRUE(same_bytes(out.get_particle(2), alone[0].get_particle(1))) << name << " case " << k;
        EXPECT_FALSE(out.get_particle(1).is_valid()) << name << " case " << k;
      }
    }
}

TEST(GenericField, CopiesKeepSettingsButNoDrivers)
{
  GenericField e(2.5, 4);
  e.set_odeint_algorithm("rkck");
  e.set_odeint_epsabs(1e-8);
  e.enable_end_fields();
  auto c = std::dynamic_pointer_cast<GenericField>(e.clone());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->get_length(), 2.5);
  EXPECT_STREQ(c->get_odeint_algorithm(), "rkck");
  EXPECT_EQ(c->get_odeint_epsabs(), 1e-8);
  EXPECT_TRUE(c->get_end_fields());
  EXPECT_EQ(c->get_nsteps(), 4);
  GenericField assigned;
  assigned = e;
  EXPECT_EQ(assigned.get_length(), 2.5);
  EXPECT_STREQ(assigned.get_odeint_algorithm(), "rkck");
  EXPECT_TRUE(assigned.get_end_fields());
}

TEST(GenericField, StepBoundariesAreExactAtTheEnds)
{
  GenericField e(0.7, 3);
  EXPECT_EQ(e.boundary(0, 3), 0.0);
  EXPECT_EQ(e.boundary(3, 3), 0.7);
  EXPECT_EQ(e.boundary(-3, 3), -0.7);
  EXPECT_EQ(e.boundary(2, 6), e.boundary(1, 3));
}

} // namespace
