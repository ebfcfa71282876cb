#include "element/Visitor.hh"
#include "lattice/Lattice.hh"
#include "magnets/Drift.hh"
#include "matter_fixtures.hh"
#include "volume/Volume.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

using namespace matter_test;
using test_support::captured_errors;
using test_support::ThreadCount;

namespace {

// The classes of the effects attached to the element, in order.
std::vector<std::string> kinds(const Element &e)
{
  std::vector<std::string> names;
  for (const auto &effect : e.get_collective_effects()) {
    const auto &c = *effect;
    names.push_back(typeid(c) == typeid(MultipleCoulombScattering) ? "mcs"
                    : typeid(c) == typeid(EnergyStraggling)        ? "straggling"
                    : typeid(c) == typeid(StoppingPower)           ? "stopping"
                                                                   : "other");
  }
  return names;
}

using Names = std::vector<std::string>;

} // namespace

// The absorber attaches its three effects, switched on, in their order; a switch rebuilds
// those three entries only, so an effect the user attached stays.
TEST(Absorber, SwitchesRebuildTheAbsorbersOwnEffectsOnly)
{
  auto a = std::make_shared<Absorber>(0.1, "water");
  EXPECT_EQ(a->get_cfx_nsteps(), 10);
  EXPECT_EQ(kinds(*a), (Names{"mcs", "straggling", "stopping"}));
  a->add_collective_effect(std::make_shared<StoppingPower>("air"));
  a->disable_energy_straggling();
  EXPECT_EQ(kinds(*a), (Names{"mcs", "stopping", "stopping"}));
  a->disable_multiple_coulomb_scattering();
  a->disable_stopping_power();
  ASSERT_EQ(kinds(*a), (Names{"stopping"}));
  EXPECT_EQ(dynamic_cast<const StoppingPower &>(*a->get_collective_effects()[0]).get_material().kind, Material::AIR);
  a->enable_multiple_coulomb_scattering();
  a->enable_wentzel_model();
  a->enable_energy_straggling();
  EXPECT_EQ(kinds(*a), (Names{"mcs", "straggling", "stopping"}));
  for (const auto &e : a->get_collective_effects()) EXPECT_EQ(e->element.lock(), a);
  a->disable_wentzel_model();
  a->enable_log_term();
  const auto &mcs = dynamic_cast<const MultipleCoulombScattering &>(*a->get_collective_effects()[0]);
  EXPECT_FALSE(mcs.get_wentzel_model());
  EXPECT_EQ(mcs.get_log_term_coefficient(), 0.038);
}

// A clone's effects belong to the clone, and the clone knows which of them are its own.
TEST(Absorber, AClonesEffectsReferToTheClone)
{
  auto a = std::make_shared<Absorber>(0.1, "water");
  a->add_collective_effect(std::make_shared<StoppingPower>("air"));
  const auto copy = std::dynamic_pointer_cast<Absorber>(a->clone());
  ASSERT_TRUE(copy);
  for (const auto &e : copy->get_collective_effects()) EXPECT_EQ(e->element.lock(), copy);
  copy->disable_stopping_power();
  EXPECT_EQ(kinds(*copy), (Names{"mcs", "straggling", "stopping"}));   // the last one is the user's
  EXPECT_EQ(kinds(*a), (Names{"mcs", "straggling", "stopping", "stopping"}));
}

// The matter fills the absorber's shape: inside it the particles slow down, outside they
// cross as through a drift; the shape is not the aperture (nobody is lost).
TEST(Absorber, TheMatterActsInsideItsShapeOnly)
{
  struct Case {
    const char *shape;
    double a, b, x, y;
    bool inside;
  };
  const Case cases[] = {
    {"circular", 0.01, -1.0, 6.0, 7.9, true},   {"circular", 0.01, -1.0, 6.0, 8.1, false},
    {"rectangular", 0.02, 0.01, 19.9, -9.9, true}, {"rectangular", 0.02, 0.01, 20.0, 0.0, false},
    {"none", 0.001, 0.001, 500.0, 500.0, true},
  };
  for (const Case &c : cases) {
    auto a = std::make_shared<Absorber>(0.01, "water");
    a->set_shape(c.shape, c.a, c.b);
    EXPECT_EQ(a->get_shape(), c.shape);
    Bunch6d in = equal_particles(1, proton, 500.0);
    in.get_particles()[0].x = c.x, in.get_particles()[0].y = c.y;
    const Particle out = through(a, in).get_particles()[0];
    EXPECT_TRUE(out.is_valid());
    EXPECT_EQ(out.Pc < 499.0, c.inside) << c.shape << ' ' << c.x << ' ' << c.y;
  }
  auto a = std::make_shared<Absorber>(0.01, "water");
  a->set_shape("circular", 0.01);
  const std::string text = captured_errors([&] { a->set_shape("square", 0.5); });
  EXPECT_NE(text.find("unknown aperture shape 'square'"), std::string::npos);
  EXPECT_EQ(a->get_shape(), "circular");
  EXPECT_EQ(std::make_shared<Absorber>()->get_shape(), "none");
}

// A medium that is no matter (a radiation length without Z/A, an unknown name, the
// default) is reported where it is made and leaves every particle as a drift would: no
// NaN, nobody lost.
TEST(Absorber, NoMatterLosesNobody)
{
  std::shared_ptr<Absorber> absorbers[3];
  const std::string text = captured_errors([&] {
    absorbers[0] = std::make_shared<Absorber>(0.1, 0.35);
    absorbers[1] = std::make_shared<Absorber>(0.1, "copper");
  });
  EXPECT_NE(text.find("it acts as no matter"), std::string::npos);
  EXPECT_NE(text.find("unknown material 'copper'"), std::string::npos);
  absorbers[2] = std::make_shared<Absorber>();
  EXPECT_EQ(absorbers[2]->get_length(), 0.0);
  for (const auto &a : absorbers) {
    const Bunch6d out = through(a, equal_particles(100, proton, 500.0, 1.0, 3.0));
    for (const Particle &p : out.get_particles()) {
      EXPECT_TRUE(p.is_valid());
      EXPECT_NEAR(p.Pc, 500.0, 1e-12 * 500.0);
      EXPECT_NEAR(p.xp, 3.0, 1e-12);
    }
  }
}

// Along S (a lattice) and in time (a volume), the same absorber takes the same mean energy
// from a beam; the volume applies the effects in the absorber's own frame.
TEST(Absorber, TheSameLossAlongSAndInTime)
{
  auto a = std::make_shared<Absorber>(0.05, "water");
  a->disable_multiple_coulomb_scattering();
  a->disable_energy_straggling();
  const Bunch6d in = equal_particles(20, proton, momentum(200.0, proton));
  auto lattice = std::make_shared<Lattice>();
  lattice->append(a);
  const Bunch6d along_S = lattice->track(in);
  auto volume = std::make_shared<Volume>();
  volume->add(a, 0, 0, 0.1);
  volume->set_s0(0.0);
  volume->set_s1(0.2);
  volume->dt_mm = 1.0;
  volume->cfx_dt_mm = 1.0;
  const Bunch6d in_time = volume->track(in);
  ASSERT_EQ(in_time.size(), in.size());
  const double K0 = 200.0;
  const double loss_S = K0 - along_S.get_particles()[0].get_kinetic_energy();
  const double loss_t = K0 - in_time.get_particles()[0].get_kinetic_energy();
  EXPECT_GT(loss_S, 20.0);
  EXPECT_NEAR(loss_t / loss_S, 1.0, 0.01);
}

// The lattices and volumes select absorbers by the kind name "absorber" to misalign them.
TEST(Absorber, MisalignedByItsKindName)
{
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Absorber>(0.1, "water"));
  lattice->append(std::make_shared<Drift>(0.1));
  const std::string text = captured_errors([&] { lattice->scatter_elements("absorber", 1, 1, 0, 0, 0, 0); });
  EXPECT_EQ(text, "");
  const MatrixNd offsets = lattice->get_elements_offsets();
  EXPECT_NE(offsets(0, 0), 0.0);
  EXPECT_EQ(offsets(1, 0), 0.0);
  lattice->align_elements("absorber");
  EXPECT_EQ(lattice->get_elements_offsets()(0, 0), 0.0);

  auto volume = std::make_shared<Volume>();
  volume->add(std::make_shared<Absorber>(0.1, "water"), 0, 0, 0);
  EXPECT_EQ(captured_errors([&] { volume->scatter_elements("absorber", 1, 1, 0, 0, 0, 0); }), "");
  EXPECT_NE(volume->get_elements_3d()[0].offset.origin[0], 0.0);
  EXPECT_EQ(captured_errors([&] { volume->align_elements("absorber"); }), "");
  EXPECT_EQ(volume->get_elements_3d()[0].offset.origin[0], 0.0);
}

// A visitor sees an absorber as a plain element.
TEST(Absorber, VisitedAsAnElement)
{
  struct Counting : Visitor {
    int elements = 0;
    using Visitor::visit;
    void visit(Element *) override { ++elements; }
  } v;
  Absorber a(0.1, "water");
  a.accept_(v);
  EXPECT_EQ(v.elements, 1);
}

// Between its effect steps an absorber is a field-free element of its length: with its
// effects off, its particles leave as those of a ConstantField of the same steps and
// aperture, to the bit, the losses at the same step boundaries (a momentum that is not
// positive at the entrance, the aperture crossed on the way), for a bunch that fills
// whole blocks and for one of a few particles.
TEST(Absorber, WithoutItsEffectsItDriftsAsAFieldFreeElement)
{
  for (const size_t n : {37, 3})
    for (const bool fenced : {false, true}) {
      Bunch6d in = equal_particles(n, proton, 500.0);
      for (size_t i = 0; i < n; ++i) {
        Particle &p = in.get_particles()[i];
        p.x = 0.7 * double(i) - 6.0, p.xp = 40.0 * double(i % 5) - 75.0, p.yp = 3.0 * double(i);
        p.Pc = i % 9 == 1 ? -500.0 : 500.0 + double(i);
      }
      auto a = std::make_shared<Absorber>(0.05, "water");
      a->disable_multiple_coulomb_scattering();
      a->disable_energy_straggling();
      a->disable_stopping_power();
      auto plain = std::make_shared<ConstantField>(0.05);
      plain->set_nsteps(10);
      if (fenced) {
        a->set_aperture(0.008, 0.006, "rectangular");
        plain->set_aperture(0.008, 0.006, "rectangular");
      }
      const Bunch6d out = through(a, in);
      Beam beam(in);
      plain->track_beam(beam);
      ASSERT_EQ(out.size(), beam[0].size());
      EXPECT_EQ(std::memcmp(out.get_particles().data(), beam[0].get_particles().data(), sizeof(Particle) * n), 0)
        << n << " particles, fenced " << fenced;
      EXPECT_LT(out.get_ngood(), n);
    }
}

// A run through an absorber repeats bit for bit for a seed, whatever the thread count.
TEST(Absorber, ARunRepeatsBitForBitOnAnyThreadCount)
{
  auto a = std::make_shared<Absorber>(0.02, "water");
  const Bunch6d in = equal_particles(5000, proton, momentum(100.0, proton));
  Bunch6d first;
  for (size_t threads : {1, 3, 8}) {
    ThreadCount count(threads);
    const Bunch6d out = through(a, in, 11);
    if (threads == 1)
      first = out;
    ASSERT_EQ(out.size(), first.size());
    EXPECT_EQ(std::memcmp(out.get_particles().data(), first.get_particles().data(), sizeof(Particle) * out.size()), 0)
      << threads << " threads";
  }
}
