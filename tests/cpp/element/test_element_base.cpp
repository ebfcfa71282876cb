#include "element/CollectiveEffect.hh"
#include "element/Element.hh"
#include "element/TransportTable.hh"
#include "spacecharge/SpaceCharge.hh"
#include "core/Settings.hh"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A drift-like element: track0 moves the particle straight over its share of the length.
class StraightElement : public Element {
public:
  explicit StraightElement(double L = 1.0, size_t n = 1) : Element(n), length(L) {}
  HLV_CONCRETE_ELEMENT(StraightElement)
  double get_length() const override { return length; }
  void track0(Particle &p, int i0, int i1, int N, size_t) const override { p.drift(length * (i1 - i0) / N); }

private:
  double length;
};

class NullEffect : public CollectiveEffect {
public:
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<NullEffect>(*this); }
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double, double, const ParticleSelector &) override
  {
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
    return Bunch6d();
  }
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &b, double, const ParticleSelector &) override
  {
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
    return Bunch6dT();
  }
};

class NullEngine : public SpaceCharge {
public:
  void compute_force(MatrixNd &F, const Bunch6d &b, const ParticleSelector &) override { F = MatrixNd(Eigen::Index(b.size()), 3, 0.0); }
};

TEST(Element, NewElementHasNoLimits)
{
  StraightElement e(1.0, 5);
  EXPECT_TRUE(std::isinf(e.get_width()));
  EXPECT_TRUE(std::isinf(e.get_height()));
  EXPECT_EQ(e.get_aperture_shape(), "none");
  EXPECT_TRUE(std::isinf(e.get_aperture_area()));
  EXPECT_DOUBLE_EQ(e.get_aperture_x(), -0.001);
  EXPECT_EQ(e.get_nsteps(), 5);
}

TEST(Element, CircularApertureBoundaryIsOutside)
{
  StraightElement e;
  e.set_aperture(0.01);
  EXPECT_EQ(e.get_aperture_shape(), "circular");
  EXPECT_FALSE(e.is_point_inside_aperture(6, 8));   // on the circle of 10 mm
  EXPECT_TRUE(e.is_point_inside_aperture(6, 7.9));
  EXPECT_FALSE(e.is_point_inside_aperture(NAN, 0));
}

TEST(Element, RectangularAperture)
{
  StraightElement e;
  e.set_aperture(0.01, 0.005, "rectangular");
  EXPECT_TRUE(e.is_point_inside_aperture(9.999, -4.999));
  EXPECT_FALSE(e.is_point_inside_aperture(10, 0));
  EXPECT_FALSE(e.is_point_inside_aperture(0, -5));
  EXPECT_DOUBLE_EQ(e.get_aperture_area(), 2e-4);   // 4 * 10 * 5 mm^2
}

TEST(Element, UnknownApertureShapeChangesNothing)
{
  StraightElement e;
  e.set_aperture(0.01, 0.005, "rectangular");
  testing::internal::CaptureStderr();
  e.set_aperture(0.02, 0.02, "elliptic");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown aperture shape 'elliptic'. Valid options are: 'none', 'rectangular', and 'circular'."),
            std::string::npos);
  EXPECT_EQ(e.get_aperture_shape(), "rectangular");
  EXPECT_DOUBLE_EQ(e.get_aperture_x(), 0.01);
}

TEST(Element, NegativeStepCountIsRefused)
{
  StraightElement e(1.0, 4);
  testing::internal::CaptureStderr();
  e.set_nsteps(-5);
  e.set_tt_nsteps(-1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.get_nsteps(), 4);
  EXPECT_EQ(e.get_tt_nsteps(), 0);
}

TEST(Element, CloneOwnsReboundEffectsAndSharesEngine)
{
  auto e = std::make_shared<StraightElement>();
  e->add_collective_effect(std::make_shared<NullEffect>());
  e->add_collective_effect(std::make_shared<NullEffect>());
  auto engine = std::make_shared<NullEngine>();
  e->set_sc_engine(engine);
  auto c = e->clone();
  ASSERT_EQ(c->get_collective_effects().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(c->get_collective_effects()[i], e->get_collective_effects()[i]);
    EXPECT_EQ(c->get_collective_effects()[i]->element.lock(), c);
    EXPECT_EQ(e->get_collective_effects()[i]->element.lock(), e);
  }
  EXPECT_EQ(c->get_sc_engine(), engine);
  EXPECT_EQ(c->get_lattice(), nullptr);
}

TEST(Element, FieldSamplingBroadcastsAndChecksSizes)
{
  StraightElement e;
  const VectorNd x = VectorNd::Constant(3, 1.0), one = VectorNd::Zero(1), two = VectorNd::Zero(2);
  auto EB = e.get_field(x, one, one, one);
  EXPECT_EQ(EB.first.rows(), 3);
  EXPECT_EQ(EB.second.cols(), 3);
  EXPECT_EQ(EB.second.norm(), 0.0);
  testing::internal::CaptureStderr();
  EXPECT_THROW(e.get_field(x, two, one, one), HLV::EXCEPTION);
  testing::internal::GetCapturedStderr();
  auto empty = e.get_field(VectorNd(), VectorNd(), VectorNd(), VectorNd());
  EXPECT_EQ(empty.first.rows(), 0);
  EXPECT_EQ(empty.first.cols(), 3);
}

TEST(Element, TrackBeamMovesParticlesAndLosesOutsideAperture)
{
  StraightElement e(2.0);
  e.set_aperture(0.0015);   // 1.5 mm
  Bunch6d b(2);
  for (auto &p : b.get_particles()) {
    p.mass = 0.51099895;
    p.Q = -1;
    p.N = 1;
    p.Pc = 100.0;
  }
  b.get_particle(0).xp = 0.5;   // 1 mm at the exit
  b.get_particle(1).xp = 1.0;   // 2 mm: outside
  Beam beam(b);
  e.track_beam(beam);
  EXPECT_DOUBLE_EQ(beam[0].S, 2.0);
  EXPECT_DOUBLE_EQ(beam[0].get_particle(0).x, 1.0);
  EXPECT_TRUE(beam[0].get_particle(0).is_valid());
  EXPECT_EQ(beam[0].get_particle(1).S_lost, 2.0);
}

} // namespace
