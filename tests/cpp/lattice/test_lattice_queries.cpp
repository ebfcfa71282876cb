/*
 * Checks the lookups that walk a lattice together with the lattices nested in it, by type, by name
 * pattern and as placements, as well as the calls that set the reference time of fields. Most
 * tests build the same small named line and compare the returned names in order, which pins both
 * the selection and the depth-first order. Elements are held by reference, so a test can append to
 * the inner lattice after the outer one has taken it and find the addition through the outer one.
 */
#include "lattice/Lattice.hh"
#include "element/TimeDependent_Field.hh"
#include "magnets/Corrector.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "lattice_test_support.hh"

#include <string>
#include <vector>

using namespace lattice_test;

namespace {

template <typename T>
std::shared_ptr<T> named(std::shared_ptr<T> e, const char *name)
{
  e->set_name(name);
  return e;
}

template <typename P>
std::vector<std::string> names(const std::vector<P> &list)
{
  std::vector<std::string> out;
  for (const auto &p : list)
    out.push_back(p->get_name());
  return out;
}

std::vector<std::string> placement_names(const std::vector<const Lattice::Element_3d *> &list)
{
  std::vector<std::string> out;
  for (const auto *p : list)
    out.push_back(p->element->get_name());
  return out;
}

// [D1, L2[Q, D2], D3]
std::shared_ptr<Lattice> nested_line()
{
  auto inner = named(std::make_shared<Lattice>(), "L2");
  inner->append_ref(named(std::make_shared<Quadrupole>(0.5, 0.1), "Q"));
  inner->append_ref(named(straight(0.2), "D2"));
  auto outer = named(std::make_shared<Lattice>(), "L1");
  outer->append_ref(named(straight(1.0), "D1"));
  outer->append_ref(inner);
  outer->append_ref(named(straight(2.0), "D3"));
  return outer;
}

} // namespace

TEST(LatticeQueries, PlacementsDepthFirstWithTheNestedLatticeFirst)
{
  const std::shared_ptr<const Lattice> line = nested_line();
  EXPECT_EQ(placement_names(line->recursive_get_elements_3d()),
            (std::vector<std::string>{"D1", "L2", "Q", "D2", "D3"}));
  // The type filters what is returned, not what is entered: Q is found although the lattice around
  // it is no Quadrupole.
  EXPECT_EQ(placement_names(line->recursive_get_elements_3d<Quadrupole>()), std::vector<std::string>{"Q"});
  EXPECT_EQ(names(line->recursive_get_elements<Element>()), (std::vector<std::string>{"D1", "L2", "Q", "D2", "D3"}));
}

TEST(LatticeQueries, NamePatternsAreShellPatternsOnWholeNames)
{
  auto line = nested_line();
  // The whole name has to match, and case counts: "D" finds neither D1 nor D3, and "d1" finds
  // nothing.
  const std::vector<std::pair<const char *, std::vector<std::string>>> cases = {
    {"*", {"D1", "L2", "Q", "D2", "D3"}},
    {"D?", {"D1", "D2", "D3"}},
    {"[LQ]*", {"L2", "Q"}},
    {"D[!2]", {"D1", "D3"}},
    {"d1", {}},
    {"D", {}},
    {"L2", {"L2"}},
  };
  for (const auto &[pattern, expected] : cases)
    EXPECT_EQ(names(line->get_elements_by_name(pattern)), expected) << pattern;
  EXPECT_TRUE(line->get_elements_by_name(nullptr).empty());
}

TEST(LatticeQueries, TypedListsShareTheTrackedElements)
{
  auto line = nested_line();
  auto inner = line->get_lattices();
  ASSERT_EQ(names(inner), std::vector<std::string>{"L2"});
  auto quads = line->get_quadrupoles();
  ASSERT_EQ(quads.size(), 1u);
  // Comparing addresses rather than names shows that the list hands out the element held by the
  // inner lattice, not a copy of it.
  EXPECT_EQ(quads[0].get(), (*inner[0])[0].get());
  EXPECT_TRUE(line->get_sbends().empty());
  EXPECT_EQ(line->recursive_element_count<Quadrupole>(), 1u);
  // The line does not count itself: L1 holds L2 alone, hence 1.
  EXPECT_EQ(line->recursive_element_count<Lattice>(), 1u);

  // Lattices nested three deep come out outer first.
  auto l3 = named(std::make_shared<Lattice>(), "L3");
  inner[0]->append_ref(l3);
  EXPECT_EQ(names(line->get_lattices()), (std::vector<std::string>{"L2", "L3"}));
}

TEST(LatticeQueries, EmptyLatticeGivesEmptyAnswers)
{
  Lattice empty;
  EXPECT_TRUE(empty.get_elements_by_name("*").empty());
  EXPECT_TRUE(empty.recursive_get_elements_3d().empty());
  EXPECT_EQ(empty.recursive_element_count<Quadrupole>(), 0u);
}

TEST(LatticeQueries, CorrectorsAreMultipolesToo)
{
  auto line = nested_line();
  auto inner = line->get_lattices()[0];
  // C joins the inner lattice, which comes before M in the line, so the depth-first order is C, M.
  // The quadrupole in the same lattice is not listed as a multipole.
  inner->append_ref(named(std::make_shared<Corrector>(), "C"));
  line->append_ref(named(std::make_shared<Multipole>(), "M"));
  EXPECT_EQ(names(line->get_multipoles()), (std::vector<std::string>{"C", "M"}));
  EXPECT_EQ(names(line->get_correctors()), std::vector<std::string>{"C"});
  EXPECT_EQ(line->get_ncorrectors(), 1u);
}

TEST(LatticeQueries, ReferenceTimeOfEveryFieldAtAnyDepth)
{
  auto line = nested_line();
  // One field goes directly into the line and one into the nested lattice: a call that stopped at
  // the top level would leave the second unset.
  auto near = std::make_shared<TimeDependent_Field>(), deep = std::make_shared<TimeDependent_Field>();
  line->append_ref(near);
  line->get_lattices()[0]->append_ref(deep);
  line->set_t0(5.0);
  for (const auto &f : {near, deep}) {
    EXPECT_TRUE(f->t0_is_set());
    EXPECT_EQ(f->get_t0(), 5.0);
  }
  line->unset_t0();
  EXPECT_TRUE(near->t0_is_unset() && deep->t0_is_unset());
}
