/*
 * Checks the operations an element performs on its own placement: setting and reading offsets,
 * finding its position along the line, and inserting a neighbour or removing itself. They work
 * only while a lattice that holds the element exists, so the tests keep the lattice in a shared
 * pointer. Placing by reference lets one element stand in several places, where an offset reaches
 * every placement but a removal takes out just one. Scalar offsets are given in metres; frames
 * hold millimetres.
 */
#include "lattice/Lattice.hh"
#include "../lattice/lattice_test_support.hh"
#include "support/test_support.hh"

#include <cmath>

using namespace lattice_test;

namespace {

// Expected values are the origin in mm, then the quaternion with w first. The comparison is by
// component, so a quaternion of opposite sign fails although it means the same rotation.
void expect_frame(const Frame &f, std::array<double, 7> v)
{
  const double got[7] = {f.origin[0], f.origin[1], f.origin[2], f.rotation.w, f.rotation.x, f.rotation.y,
                         f.rotation.z};
  for (int k = 0; k < 7; ++k)
    EXPECT_NEAR(got[k], v[k], 1e-12) << k;
}

} // namespace

TEST(ElementPlacement, OffsetsReadBackInMillimetres)
{
  auto lattice = std::make_shared<Lattice>();
  auto d = straight(1.0);
  lattice->append_ref(d);
  d->set_offsets(0.001, 0, 0);
  expect_frame(d->get_offsets(), {1, 0, 0, 1, 0, 0, 0});
  // About the exit: a pitch of 0.01 rad keeps the exit point at (1, 0, 1000) mm.
  d->set_offsets(0.001, 0, 0, 0, 0.01, 0, "exit");
  const Frame f = d->get_offsets();
  const StaticVector<3> exit = f.origin + f.rotation * StaticVector<3>(0, 0, 1000.0);
  EXPECT_NEAR(exit[0], 1.0, 1e-12);
  EXPECT_NEAR(exit[1], 0.0, 1e-12);
  EXPECT_NEAR(exit[2], 1000.0, 1e-12);
  // The pitch tilts the axis by -sin(0.01) in y, so the entrance has to rise by about 9.9998 mm
  // for the exit to stay at y = 0.
  EXPECT_NEAR(f.origin[1], 1000 * std::sin(0.01), 1e-12);
}

TEST(ElementPlacement, MatrixOffsetsNeedSevenValues)
{
  auto lattice = std::make_shared<Lattice>();
  auto d = straight(1.0);
  lattice->append_ref(d, 0.002, 0, 0);
  EXPECT_EQ(test_support::shape_error_of([&] { d->set_offsets(MatrixNd::Zero(1, 6)); }),
            "Element::set_offsets() requires a matrix of at least 7 values (x, y, z, and a quaternion), got a 1 x 6 "
            "matrix");
  // The 2 mm set at append survives the refused matrix.
  expect_frame(d->get_offsets(), {2, 0, 0, 1, 0, 0, 0});
  MatrixNd m(1, 7);
  m << 1, 2, 3, 1, 0, 0, 0;
  // Matrix values are already in millimetres: 1 stays 1, whereas the scalar form turns 0.001 into
  // 1.
  d->set_offsets(m);
  expect_frame(d->get_offsets(), {1, 2, 3, 1, 0, 0, 0});
}

TEST(ElementPlacement, SharedElementGetsTheOffsetInEveryPlacement)
{
  auto lattice = std::make_shared<Lattice>();
  auto d = straight(1.0);
  lattice->append_ref(d);
  lattice->append_ref(d);
  d->set_offsets(0, 0.003, 0);
  for (const auto &placement : lattice->get_elements_3d())
    EXPECT_DOUBLE_EQ(placement.offset.origin[1], 3.0);
}

// Drifts 1, 2, 3 m: the second one.
TEST(ElementPlacement, SPositionAlongTheLine)
{
  auto lattice = std::make_shared<Lattice>();
  auto second = straight(2.0);
  lattice->append_ref(straight(1.0));
  lattice->append_ref(second);
  lattice->append_ref(straight(3.0));
  EXPECT_DOUBLE_EQ(second->get_S("entrance"), 1.0);
  EXPECT_DOUBLE_EQ(second->get_S("center"), 2.0);
  EXPECT_DOUBLE_EQ(second->get_S(), 3.0);
  // Names are case-sensitive: "Center" is not recognised and gives the entrance, not the default
  // exit.
  EXPECT_DOUBLE_EQ(second->get_S("Center"), 1.0);
}

// 1 m drift; nested [0.5 m, 0.2 m]; a zero-length element; 2 m drift.
TEST(ElementPlacement, SPositionThroughNestedLattices)
{
  auto nested = std::make_shared<Lattice>();
  nested->append_ref(straight(0.5));
  nested->append_ref(straight(0.2));
  auto screen = straight(0.0);
  auto last = straight(2.0);
  auto lattice = std::make_shared<Lattice>();
  lattice->append_ref(straight(1.0));
  lattice->append_ref(nested);
  lattice->append_ref(screen);
  lattice->append_ref(last);
  // 1.0 + 0.5 + 0.2 = 1.7: the nested line counts with its full length, and the zero-length screen
  // adds nothing for the drift after it.
  EXPECT_NEAR(screen->get_S(), 1.7, 1e-15);
  EXPECT_NEAR(nested->get_S("entrance"), 1.0, 1e-15);
  EXPECT_NEAR(last->get_S("entrance"), 1.7, 1e-15);
  EXPECT_NEAR((*nested)[1]->get_S("entrance"), 1.5, 1e-15);
}

TEST(ElementPlacement, InsertNextToAnElement)
{
  auto lattice = std::make_shared<Lattice>();
  auto a = straight(1.0), b = straight(2.0);
  lattice->append_ref(a);
  lattice->append_ref(a);
  // With a placed twice, both inserts act at its first place: a, a becomes b', a, a and then b',
  // a, b, a, where b' is the clone.
  a->insert(b);
  a->insert_ref_after(b, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(lattice->size(), 4u);
  EXPECT_NE((*lattice)[0], b);   // a clone
  EXPECT_DOUBLE_EQ((*lattice)[0]->get_length(), 2.0);
  EXPECT_EQ((*lattice)[2], b);
  // Removes only the first a, leaving b', b, a; taking the last one would leave b at index 2.
  a->remove();
  EXPECT_EQ(lattice->size(), 3u);
  EXPECT_EQ((*lattice)[2], a);
}

// Never placed, or placed in a lattice that is gone: every operation answers with its
// error line and changes nothing.
TEST(ElementPlacement, ElementWithoutALiveLineAnswersWithErrors)
{
  auto orphan = straight(1.0);
  {
    auto lattice = std::make_shared<Lattice>();
    lattice->append_ref(orphan);
    orphan->remove();
    EXPECT_EQ(lattice->size(), 0u);
    orphan->remove();   // the lattice holds it no more: nothing happens
  }
  ErrorLines errors;
  orphan->set_offsets(0.001, 0, 0);
  HLV::error(0);
  const Frame f = orphan->get_offsets();
  HLV::error(0);
  orphan->remove();
  HLV::error(0);
  orphan->replace_with(straight(1.0));
  HLV::error(0);
  orphan->insert(straight(1.0));
  HLV::error(0);
  orphan->insert_after(straight(1.0));
  HLV::error(0);
  orphan->scatter_element(0, 0, 0, 0, 0, 0);
  // get_S() answers with NaN alone; the last of the seven lines below comes from
  // scatter_element(), which reports under the name of set_offsets().
  EXPECT_TRUE(std::isnan(orphan->get_S()));
  EXPECT_EQ(errors.text(),
            "error: Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n"
            "error: Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume.\n"
            "error: Element::remove() can be called only for elements placed in a Lattice or in a Volume.\n"
            "error: Element::replace_with() can be called only for elements placed in a Lattice.\n"
            "error: Element::insert() can be called only for elements placed in a Lattice.\n"
            "error: Element::insert_after() can be called only for elements placed in a Lattice.\n"
            "error: Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n");
  // The failed read gives the identity frame: a zero origin and the quaternion 1, 0, 0, 0.
  expect_frame(f, {0, 0, 0, 1, 0, 0, 0});
}
