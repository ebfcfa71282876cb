#include "../lattice/lattice_test_support.hh"
#include "core/Random.hh"
#include "lattice/Lattice.hh"
#include "magnets/Bpm.hh"
#include "magnets/Corrector.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/Screen.hh"
#include "magnets/Solenoid.hh"
#include "volume/Volume.hh"

#include <cmath>

using lattice_test::ErrorLines;

namespace {

std::shared_ptr<Element> named(std::shared_ptr<Element> e, const char *name)
{
  e->set_name(name);
  return e;
}

// Q1, a monitor M1, D, C (corrector), Q2, a screen; placed one metre apart.
std::shared_ptr<Volume> mixed_volume()
{
  auto v = std::make_shared<Volume>();
  v->add_ref(named(std::make_shared<Quadrupole>(0.5, 0.1), "Q1"), 0, 0, 0);
  v->add_ref(named(std::make_shared<Bpm>(0.0), "QM"), 0, 0, 1);
  v->add_ref(named(std::make_shared<Drift>(0.5), "D"), 0, 0, 2);
  v->add_ref(named(std::make_shared<Corrector>(0.1), "C"), 0, 0, 3);
  v->add_ref(named(std::make_shared<Quadrupole>(0.5, -0.1), "Q2"), 0, 0, 4);
  v->add_ref(named(std::make_shared<Screen>(), "S"), 0, 0, 5);
  return v;
}

std::vector<std::string> names(const std::vector<std::shared_ptr<Element>> &list)
{
  std::vector<std::string> out;
  for (const auto &e : list)
    out.push_back(e->get_name());
  return out;
}

// A volume whose run (until the engine tracks) loses one particle in its own frame.
class LosingVolume : public Volume {
public:
  TransportTable track_beam(Beam &, bool) override
  {
    ParticleT p;
    p.X = 1.0, p.Y = 2.0, p.Z = 300.0, p.Px = 0.0, p.Py = 0.0, p.Pz = 100.0, p.t_lost = 7.0;
    p.mass = 0.511, p.Q = -1, p.N = 1;
    p.set_id(42);
    lost_particles.push_back(p);
    return TransportTable();
  }
};

} // namespace

TEST(VolumeQueries, NamesKindsAndCounts)
{
  auto v = mixed_volume();
  EXPECT_EQ(names(v->get_elements_by_name("Q*")), (std::vector<std::string>{"Q1", "Q2", "QM"}));
  EXPECT_EQ(names(v->get_elements_by_name("Q")), std::vector<std::string>{});
  EXPECT_EQ(v->get_quadrupoles().size(), 2u);
  EXPECT_EQ(v->get_multipoles().size(), 1u);   // the corrector
  EXPECT_EQ(v->get_bpms().size(), 1u);
  EXPECT_EQ(v->get_nbpms(), 1u);
  EXPECT_EQ(v->get_ncorrectors(), 1u);
  EXPECT_EQ(v->get_screens().size(), 1u);
  EXPECT_EQ(v->size(), 5u);   // the monitor is not counted
  EXPECT_EQ(v->get_lost_particles().rows(), 0);
  EXPECT_EQ(v->get_lost_particles().cols(), 11);

  // A lattice placed with add contributes its elements, not itself.
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Quadrupole>(0.2, 0.1));
  lattice->append(std::make_shared<Bpm>(0.0));
  auto w = std::make_shared<Volume>();
  w->add(std::shared_ptr<const Lattice>(lattice), 0, 0, 0);
  EXPECT_EQ(w->get_quadrupoles().size(), 1u);
  EXPECT_EQ(w->get_nbpms(), 1u);
  EXPECT_TRUE(w->get_elements<Lattice>().empty());
  EXPECT_EQ(w->get_quadrupoles()[0]->get_lattice(), nullptr);   // a clone: in no lattice

  // Visitors: the walk reaches the placed elements, not the monitors.
  struct Counter : ConstVisitor {
    int volumes = 0, elements = 0;
    using ConstVisitor::visit;
    void visit(const Element *) override { ++elements; }
    void visit(const Volume *) override { ++volumes; }
  } counter;
  v->accept(counter);
  EXPECT_EQ(counter.volumes, 1);
  EXPECT_EQ(counter.elements, 5);
}

TEST(VolumeQueries, ReferenceTimes)
{
  auto v = mixed_volume();
  v->set_t0(5.0);
  const auto screen = v->get_screens()[0];
  EXPECT_TRUE(screen->t0_is_set());
  EXPECT_EQ(screen->get_t0(), 5.0);
  v->unset_t0();
  EXPECT_TRUE(screen->t0_is_unset());
}

TEST(VolumeMisalignment, ScatterAlignAndSeeds)
{
  auto a = mixed_volume(), b = mixed_volume();
  HLV::rng_set_seed(11);
  a->scatter_elements(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, "center");
  HLV::rng_set_seed(11);
  b->scatter_elements(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, "center");
  for (size_t i = 0; i < a->size(); ++i) {
    const Frame &fa = a->get_elements_3d()[i].frame, &fb = b->get_elements_3d()[i].frame;
    EXPECT_EQ(fa.origin[0], fb.origin[0]);
    EXPECT_EQ(fa.rotation, fb.rotation);
    EXPECT_NE(a->get_elements_3d()[i].offset.origin[0], 0.0);
  }
  a->align_elements();
  for (const auto *list : {&a->get_elements_3d(), &a->get_bpms_3d()})
    for (const auto &entry : *list) {
      EXPECT_EQ(entry.frame.origin, entry.placement.origin);
      EXPECT_EQ(entry.frame.rotation, entry.placement.rotation);
    }

  // sigma_x alone: the frame moves along the placement's own x axis, the field with it.
  auto v = std::make_shared<Volume>();
  auto sol = std::make_shared<Solenoid>(0.2, 1.0, 0.05);
  v->add_ref(sol, 0, 0, 1, 0.0, 0.0, 0.3);
  v->scatter_elements(1.0, 0, 0, 0, 0, 0);
  const auto &entry = v->get_elements_3d()[0];
  const StaticVector<3> d = (entry.frame.origin - entry.placement.origin) / entry.placement.rotation;
  EXPECT_NE(d[0], 0.0);
  EXPECT_NEAR(d[1], 0.0, 1e-12);
  EXPECT_NEAR(d[2], 0.0, 1e-12);
  const StaticVector<3> centre = entry.frame.origin + entry.frame.rotation * StaticVector<3>(0, 0, 100);
  EXPECT_NEAR(v->get_field(centre[0], centre[1], centre[2], 0).second[0] / sol->get_field(0, 0, 100, 0).second[2],
              std::sin(0.3), 1e-9);
}

TEST(VolumeMisalignment, ByTypeName)
{
  auto v = mixed_volume();
  {
    ErrorLines errors;   // warnings go to the same stream
    HLV::warning(0);
    v->align_elements("drift");
    v->align_elements("quadruple");
    v->scatter_elements("sextupole", 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(errors.text(), "warning: couldn't find elements of type 'drift' in the lattice\n"
                             "warning: couldn't find elements of type 'quadruple' in the lattice\n"
                             "warning: couldn't find elements of type 'sextupole' in the lattice\n");
  }
  ErrorLines errors;
  v->scatter_elements("bpm", 1, 0, 0, 0, 0, 0);
  v->scatter_elements("drift", 1, 0, 0, 0, 0, 0);
  v->scatter_elements("multipole", 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(errors.text(), "");
  EXPECT_NE(v->get_bpms_3d()[0].offset.origin[0], 0.0);
  EXPECT_NE(v->get_elements_3d()[1].offset.origin[0], 0.0);   // the drift
  EXPECT_NE(v->get_elements_3d()[2].offset.origin[0], 0.0);   // the corrector
  EXPECT_EQ(v->get_elements_3d()[0].offset.origin[0], 0.0);   // a quadrupole
  EXPECT_EQ(v->align_elements<Bpm>(), 1u);
  EXPECT_EQ(v->get_bpms_3d()[0].frame.origin, v->get_bpms_3d()[0].placement.origin);
}

TEST(VolumeElement, PlacementCallsThroughTheVolume)
{
  auto v = std::make_shared<Volume>();
  auto q = std::make_shared<Quadrupole>(0.5, 0.1);
  auto d = std::make_shared<Drift>(1.0);
  v->add_ref(d, 0, 0, 1);
  v->add_ref(q, 0, 0, 3, 0.0, 0.2, 0.0);
  q->set_offsets(0.001, 0, 0);
  const Frame expected = v->get_elements_3d()[1].placement * Frame(StaticVector<3>(1, 0, 0));
  const Frame got = q->get_offsets();
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(got.origin[k], expected.origin[k], 1e-12);
  EXPECT_TRUE(std::isnan(q->get_S("entrance"))) << "a stand-alone volume has no S";

  // Replacing refreshes the entry's cached length and flag.
  auto sol = std::make_shared<Solenoid>(0.2, 1.0, 0.05);
  q->set_name("QF");
  q->replace_with(sol);
  EXPECT_EQ(sol->get_name(), "QF");
  EXPECT_EQ(v->get_elements_3d()[1].length, 200.0);
  EXPECT_TRUE(v->get_elements_3d()[1].boundless);
  EXPECT_EQ(sol->get_volume(), v);

  ErrorLines errors;
  q->set_offsets(0, 0, 0);   // replaced: no longer in the volume
  d->remove();
  EXPECT_EQ(v->size(), 1u);
  d->get_offsets();
  v.reset();                 // the solenoid outlives its volume
  sol->remove();
  sol->set_offsets(0, 0, 0);
  EXPECT_EQ(errors.text(),
            "error: Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n"
            "error: Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume.\n"
            "error: Element::remove() can be called only for elements placed in a Lattice or in a Volume.\n"
            "error: Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n");
}

TEST(VolumeElement, SPositionInsideALattice)
{
  auto v = std::make_shared<Volume>();
  auto q = std::make_shared<Quadrupole>(0.5, 0.1);
  v->add_ref(std::make_shared<Drift>(0.5), 0, 0, -0.5);   // s0 at z = -500 mm
  v->add_ref(q, 0, 0, 1);
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Drift>(2.0));
  lattice->append_ref(v);
  EXPECT_DOUBLE_EQ(q->get_S("entrance"), 2.0 + 1.5);
  EXPECT_DOUBLE_EQ(q->get_S("exit"), 2.0 + 2.0);
}

// An element of a lattice laid in a volume by reference has both as holders: the lattice
// places it (offsets, insertions), the volume measures its S.
TEST(VolumeElement, ALatticeLaidInAVolumePlacesItsElementsAndTheVolumeMeasuresTheirS)
{
  auto inner = std::make_shared<Lattice>();
  auto q = std::make_shared<Quadrupole>(0.5, 0.1);
  inner->append(std::make_shared<Drift>(1.0));
  inner->append_ref(q);
  auto v = std::make_shared<Volume>();
  v->add_ref(inner, 0, 0, 0);
  auto outer = std::make_shared<Lattice>();
  outer->append(std::make_shared<Drift>(2.0));
  outer->append_ref(v);
  ASSERT_EQ(q->get_lattice(), inner);
  ASSERT_EQ(q->get_volume(), v);

  EXPECT_DOUBLE_EQ(q->get_S("entrance"), 2.0 + 1.0);   // along the outer line, not the inner one's 1.0
  q->set_offsets(0.001, 0, 0);
  EXPECT_DOUBLE_EQ(q->get_offsets().origin[0], 1.0);
  EXPECT_DOUBLE_EQ(v->get_offsets_of(q.get()).origin[0], 0.0);
  q->insert_ref_after(std::make_shared<Drift>(0.3), 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(inner->size(), 3u);
  EXPECT_EQ(v->size(), 2u);

  // In a volume alone, nothing is inserted next to an element.
  auto alone = std::make_shared<Volume>();
  auto d = std::make_shared<Drift>(1.0);
  alone->add_ref(d, 0, 0, 0);
  ErrorLines errors;
  d->insert_ref(std::make_shared<Drift>(0.3));
  EXPECT_EQ(alone->size(), 1u);
  EXPECT_EQ(errors.text(), "error: Element::insert() can be called only for elements placed in a Lattice.\n");
}

TEST(LatticeWithVolumes, QueriesCountsMisalignmentAndLosses)
{
  auto inner = mixed_volume();
  auto v = std::make_shared<Volume>();
  v->add_ref(std::make_shared<Bpm>(0.0), 0, 0, 0);
  v->add_ref(std::static_pointer_cast<Element>(inner), 0, 0, 1);   // one entry: a volume
  auto nested = std::make_shared<Lattice>();
  nested->append_ref(v);
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Bpm>(0.0));
  lattice->append_ref(nested);
  const auto volumes = lattice->get_volumes();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0], v);
  EXPECT_EQ(volumes[1], inner);
  EXPECT_EQ(lattice->get_nbpms(), 2u);          // the lattice's and v's (inner is one level too deep)
  EXPECT_EQ(lattice->get_bpms().size(), 2u);
  EXPECT_EQ(lattice->get_elements_by_name("Q1").size(), 0u);   // names do not enter volumes

  {
    ErrorLines errors;
    lattice->scatter_elements("volume", 1, 0, 0, 0, 0, 0);
    EXPECT_EQ(errors.text(), "");
  }
  EXPECT_NE(nested->get_elements_3d()[0].offset.origin[0], 0.0);

  // A lattice cannot hold a volume that holds the lattice.
  auto l2 = std::make_shared<Lattice>();
  auto v2 = std::make_shared<Volume>();
  v2->add_ref(std::static_pointer_cast<Element>(l2), 0, 0, 0);
  {
    ErrorLines errors;
    l2->append_ref(v2);
    EXPECT_EQ(l2->size(), 0u);
  }

  // The losses of a volume pass to the lattice, in its frame, and the volume's list empties.
  auto losing = std::make_shared<LosingVolume>();
  losing->add(std::make_shared<Drift>(1.0), 0, 0, 0);
  auto line = std::make_shared<Lattice>();
  line->append(std::make_shared<Drift>(2.0));
  line->append_ref(losing, 0.001, 0, 0);
  line->track(lattice_test::one_particle());
  const MatrixNd lost = line->get_lost_particles();
  ASSERT_EQ(lost.rows(), 1);
  EXPECT_NEAR(lost(0, 0), 2.0, 1e-12);        // x shifted by the placement
  EXPECT_NEAR(lost(0, 2), 2.0, 1e-12);
  EXPECT_NEAR(lost(0, 4), 7.0, 1e-12);        // t = t_lost
  EXPECT_NEAR(lost(0, 5), 100.0, 1e-12);
  EXPECT_NEAR(lost(0, 6), 2.3, 1e-12);        // S along the line
  EXPECT_EQ(lost(0, 10), 42.0);
  EXPECT_TRUE(losing->get_lost_particles_list().empty());
}
