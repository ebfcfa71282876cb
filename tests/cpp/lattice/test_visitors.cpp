/*
 * Checks how visitors walk a lattice: the lattice itself first, then its elements in order,
 * descending into nested lattices where they stand. Small visitors record what they receive, and
 * the tests compare that record with the expected order, overload or pointer. The same walk
 * carries the measuring of an entrance position and the user-facing visitor, whose visit takes a
 * shared pointer. Stopping early must end the enclosing walks as well as the innermost one.
 */
#include "lattice/Surveyor.hh"
#include "lattice/UserVisitor.hh"
#include "lattice/Lattice.hh"
#include "element/TimeDependent_Field.hh"
#include "magnets/Corrector.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "magnets/Screen.hh"
#include "magnets/Sextupole.hh"
#include "lattice_test_support.hh"

#include <string>
#include <vector>

using namespace lattice_test;

namespace {

// Writes down every visit it receives, by kind and name; stops once `stop_after` visits
// have been made (never when negative).
class Recorder : public Visitor {
public:
  std::vector<std::string> seen;
  int stop_after = -1;

  using Visitor::visit;
  void visit(Element *e) override { seen.push_back("element " + e->get_name()); }
  void visit(Lattice *l) override { seen.push_back("lattice " + l->get_name()); }
  void visit(Quadrupole *q) override { seen.push_back("quadrupole " + q->get_name()); }
  // The limit is compared with the visits already written down, so the visit that reaches it is
  // still recorded.
  bool should_stop() const override { return stop_after >= 0 && static_cast<int>(seen.size()) >= stop_after; }
};

// Only the element visit: the kinds with their own overload forward to it.
class ElementsOnly : public ConstVisitor {
public:
  // Addresses rather than names, so a test can tell that the walk hands out the placed objects
  // themselves; they stay valid only while the line lives.
  std::vector<const Element *> seen;
  using ConstVisitor::visit;
  void visit(const Element *e) override { seen.push_back(e); }
};

// Hands back the same pointer with its own type, so an element can be created, named and stored in
// one expression.
template <typename T>
std::shared_ptr<T> named(std::shared_ptr<T> e, const char *name)
{
  e->set_name(name);
  return e;
}

// [D1, L2[Q, D2], D3], lengths 1, (0.5, 0.2), 2 m.
struct NestedLine {
  std::shared_ptr<Lattice> outer = named(std::make_shared<Lattice>(), "L1");
  std::shared_ptr<Lattice> inner = named(std::make_shared<Lattice>(), "L2");
  std::shared_ptr<Straight> d1 = named(straight(1.0), "D1");
  std::shared_ptr<Quadrupole> q = named(std::make_shared<Quadrupole>(0.5, 0.1), "Q");
  std::shared_ptr<Straight> d2 = named(straight(0.2), "D2");
  std::shared_ptr<Straight> d3 = named(straight(2.0), "D3");
  NestedLine()
  {
    // append_ref places the very objects held in the members, which lets the tests compare the
    // pointers a walk delivers with d1, q, d2 and d3.
    inner->append_ref(q);
    inner->append_ref(d2);
    outer->append_ref(d1);
    outer->append_ref(inner);
    outer->append_ref(d3);
  }
};

} // namespace

TEST(Visitors, WalkSeesTheLatticeThenEachElementInOrder)
{
  NestedLine line;
  Recorder r;
  line.outer->accept(r);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"lattice L1", "element D1", "lattice L2", "quadrupole Q",
                                              "element D2", "element D3"}));
}

TEST(Visitors, ADriftThenAQuadrupole)
{
  auto line = named(std::make_shared<Lattice>(), "L");
  line->append(named(std::make_shared<Drift>(1.0), "D"));
  line->append(named(std::make_shared<Quadrupole>(0.5, 0.1), "Q"));
  Recorder r;
  line->accept(r);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"lattice L", "element D", "quadrupole Q"}));
  // The quadrupole starts where the 1 m drift before it ends.
  EXPECT_DOUBLE_EQ((*line)[1]->get_S("entrance"), 1.0);
}

TEST(Visitors, KindsForwardToTheElementVisitButLatticesDoNot)
{
  NestedLine line;
  ElementsOnly v;
  line.outer->accept(v);
  // The quadrupole arrives through its own overload's default, while L1 and L2 leave no entry
  // although the walk still goes through both.
  EXPECT_EQ(v.seen, (std::vector<const Element *>{line.d1.get(), line.q.get(), line.d2.get(), line.d3.get()}));

  // Plain visitors walk without effect.
  Visitor plain;
  ConstVisitor plain_const;
  line.outer->accept(plain);
  line.outer->accept(plain_const);
}

namespace {

// Names the overload each kind reaches.
class Kinds : public ConstVisitor {
public:
  std::vector<std::string> seen;
  void visit(const Element *) override { seen.push_back("element"); }
  void visit(const Lattice *) override { seen.push_back("lattice"); }
  void visit(const SBend *) override { seen.push_back("sbend"); }
  void visit(const Sextupole *) override { seen.push_back("sextupole"); }
  void visit(const Multipole *) override { seen.push_back("multipole"); }
  void visit(const Quadrupole *) override { seen.push_back("quadrupole"); }
  void visit(const TimeDependent_Field *) override { seen.push_back("time-dependent"); }
  void visit(const Screen *) override { seen.push_back("screen"); }
};

} // namespace

TEST(Visitors, EachKindReachesItsOwnOverload)
{
  auto line = std::make_shared<Lattice>();
  // A corrector reaches the multipole overload, which is why that kind is expected twice in a row,
  // once for the corrector and once for the plain multipole.
  line->append_ref(std::make_shared<Corrector>());
  line->append_ref(std::make_shared<Multipole>());
  line->append_ref(std::make_shared<Sextupole>());
  line->append_ref(std::make_shared<Quadrupole>());
  line->append_ref(std::make_shared<SBend>());
  line->append_ref(std::make_shared<TimeDependent_Field>());
  line->append_ref(std::make_shared<Screen>());
  line->append_ref(straight(1.0));
  Kinds v;
  line->accept(v);
  EXPECT_EQ(v.seen, (std::vector<std::string>{"lattice", "multipole", "multipole", "sextupole", "quadrupole", "sbend",
                                              "time-dependent", "screen", "element"}));

  // Their defaults forward to the element visit.
  ElementsOnly e;
  line->accept(e);
  // One entry for each of the eight placed elements; the ninth visit, that of the lattice, is not
  // forwarded.
  EXPECT_EQ(e.seen.size(), 8u);
}

TEST(Visitors, StoppingEndsEveryEnclosingWalk)
{
  NestedLine line;
  Recorder from_start;
  // The stop condition already holds before the walk begins, yet the lattice is still visited
  // once: the limit takes effect after a visit, not before the first.
  from_start.stop_after = 0;
  line.outer->accept(from_start);
  EXPECT_EQ(from_start.seen, std::vector<std::string>{"lattice L1"});

  Recorder inside;   // stops once the quadrupole inside L2 has been visited
  inside.stop_after = 4;
  line.outer->accept(inside);
  // D2 would follow in the inner walk and D3 in the outer one. A stop that ended only the inner
  // walk would let D3 in as a fifth entry.
  EXPECT_EQ(inside.seen.size(), 4u);
  EXPECT_EQ(inside.seen.back(), "quadrupole Q");
}

TEST(Visitors, SurveyorMeasuresTheEntranceOfItsTarget)
{
  // The lengths before the target in walk order; a lattice adds nothing itself.
  NestedLine line;
  // D2 starts after D1 and Q, at 1 + 0.5 = 1.5 m, and D3 after D2, at 1.7 m. The inner lattice
  // shares the entrance of its first element, Q.
  const std::vector<std::pair<const Element *, double>> cases = {
    {line.d1.get(), 0.0}, {line.inner.get(), 1.0}, {line.q.get(), 1.0}, {line.d2.get(), 1.5},
    {line.d3.get(), 1.7}, {line.outer.get(), 0.0},
  };
  for (const auto &[target, S] : cases) {
    Surveyor s(target);
    line.outer->accept(s);
    EXPECT_TRUE(s.target_found());
    // The sums of lengths such as 0.2 carry rounding, hence a tolerance instead of exact equality.
    EXPECT_NEAR(s.get_S(), S, 1e-15) << target->get_name();
  }
  Surveyor missing(straight(1.0).get());
  line.outer->accept(missing);
  EXPECT_FALSE(missing.target_found());
  // With no target met, the sum runs over the whole line: 1 + 0.5 + 0.2 + 2 = 3.7 m.
  EXPECT_NEAR(missing.get_S(), 3.7, 1e-15);
}

TEST(Visitors, SurveyorFindsTheFirstPlacementOfAnElementPlacedTwice)
{
  auto lattice = std::make_shared<Lattice>();
  auto d = straight(1.0);
  lattice->append_ref(straight(0.25));
  lattice->append_ref(d);
  lattice->append_ref(d);
  Surveyor s(d.get());
  lattice->accept(s);
  // The first placement follows the 0.25 m element; the second would give 0.25 + 1 = 1.25 m.
  EXPECT_DOUBLE_EQ(s.get_S(), 0.25);
}

namespace {

// Records the names from the one visit that takes a shared pointer; lattices come through it too,
// unlike in ElementsOnly.
class Names : public UserVisitor {
public:
  std::vector<std::string> seen;
  using UserVisitor::visit;
  void visit(std::shared_ptr<Element> e) override { seen.push_back(e->get_name()); }
};

} // namespace

TEST(Visitors, UserVisitorGetsEveryElementByItsSharedPointer)
{
  NestedLine line;
  Names v;
  line.outer->accept(v);
  EXPECT_EQ(v.seen, (std::vector<std::string>{"L1", "D1", "L2", "Q", "D2", "D3"}));
}

TEST(Visitors, UserVisitorStopsRightAfterTheRecordedElement)
{
  NestedLine line;
  // The element to stop at is itself still visited. Stopping at the inner lattice therefore
  // records L2 but none of its contents, and a null target lets the walk run to its end.
  const std::vector<std::pair<const Element *, std::vector<std::string>>> cases = {
    {line.q.get(), {"L1", "D1", "L2", "Q"}},
    {line.inner.get(), {"L1", "D1", "L2"}},
    {line.outer.get(), {"L1"}},
    {nullptr, {"L1", "D1", "L2", "Q", "D2", "D3"}},
  };
  for (const auto &[stop, expected] : cases) {
    Names v;
    v.stop_at(stop);
    line.outer->accept(v);
    EXPECT_EQ(v.seen, expected);
  }
}

TEST(Visitors, PlainUserVisitorReportsThatVisitMustBeOverridden)
{
  NestedLine line;
  UserVisitor v;
  ErrorLines errors;
  line.outer->accept(v);
  // Six identical lines, shown once by the repeated-line filter.
  EXPECT_EQ(errors.text(), "error: UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n");
}
