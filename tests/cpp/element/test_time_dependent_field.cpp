/*
 * Checks how a field settles its reference time t0: unset at first, then fixed by the first field
 * query, by autophase or by hand, or read through another field that it follows. The tests drive
 * bare fields with no lattice around them and read the state back through the t0_is_ predicates.
 * Refused synchronisations are checked by their message, which ErrorCapture collects from
 * std::clog for as long as it lives.
 */
#include "element/TimeDependent_Field.hh"
#include "core/Messages.hh"
#include "element/Visitor.hh"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>

namespace {

struct ErrorCapture {
  std::ostringstream text;
  // Declared after text, so the buffer exists by the time the constructor installs it; the
  // destructor puts the former buffer back before text is destroyed.
  std::streambuf *old;
  ErrorCapture() : old(std::clog.rdbuf(text.rdbuf())) { HLV::error(0); }
  ~ErrorCapture() { std::clog.rdbuf(old); }
};

std::shared_ptr<TimeDependent_Field> field() { return std::make_shared<TimeDependent_Field>(1.0); }

TEST(TimeDependent_Field, NewFieldIsUnsetAndNeedsAutophase)
{
  auto f = field();
  EXPECT_TRUE(f->t0_is_unset());
  EXPECT_TRUE(f->needs_autophase());
  EXPECT_EQ(f->get_t0(), 0.0);
  EXPECT_EQ(f->get_length(), 1.0);
}

TEST(TimeDependent_Field, FirstFieldQueryFixesT0)
{
  auto f = field();
  const auto [E, B] = f->get_field(0, 0, 0, 5.0);
  EXPECT_EQ(E[0], 0.0);
  EXPECT_EQ(B[2], 0.0);
  EXPECT_TRUE(f->t0_is_set());
  EXPECT_EQ(f->get_t0(), 5.0);
  f->get_field(0, 0, 0, 9.0);
  EXPECT_EQ(f->get_t0(), 5.0);
}

TEST(TimeDependent_Field, AutophaseOnlySetsAnUnsetField)
{
  auto f = field();
  Particle p;
  p.t = 7.0;
  f->autophase(p);
  EXPECT_EQ(f->get_t0(), 7.0);
  p.t = 8.0;
  f->autophase(p);
  EXPECT_EQ(f->get_t0(), 7.0);
  EXPECT_FALSE(f->needs_autophase());
}

TEST(TimeDependent_Field, ChainOfFollowersReadsTheLastOne)
{
  auto f1 = field(), f2 = field(), f3 = field();
  f1->synchronize_with(f2);
  f2->synchronize_with(f3);
  f3->set_t0(3.0);
  EXPECT_EQ(f1->get_t0(), 3.0);
  for (auto &f : {f1, f2}) {
    // A follower counts as neither set nor unset, and autophase has nothing to do for it.
    EXPECT_TRUE(f->t0_is_synchronized());
    EXPECT_FALSE(f->t0_is_set());
    EXPECT_FALSE(f->t0_is_unset());
    EXPECT_FALSE(f->needs_autophase());
  }
  // A query of a follower does not set anything.
  f1->get_field(0, 0, 0, 11.0);
  EXPECT_EQ(f1->get_t0(), 3.0);
  auto clone = std::dynamic_pointer_cast<TimeDependent_Field>(f1->clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_TRUE(clone->t0_is_synchronized());
  // The clone follows the same chain, so a change made after cloning reaches it too.
  f3->set_t0(4.0);
  EXPECT_EQ(clone->get_t0(), 4.0);
  // Unsetting cuts the link: t0 falls back to 0 instead of reading the 4 held by f3.
  f1->unset_t0();
  EXPECT_TRUE(f1->t0_is_unset());
  EXPECT_EQ(f1->get_t0(), 0.0);
}

TEST(TimeDependent_Field, SynchronizeRefusesNullSelfAndLoops)
{
  auto f1 = field(), f2 = field();
  f1->set_t0(2.0);
  {
    ErrorCapture capture;
    f1->synchronize_with(nullptr);
    f1->synchronize_with(f1);
    EXPECT_EQ(capture.text.str(),
              "error: TimeDependent_Field::synchronize_with() needs a field to follow\n"
              "error: TimeDependent_Field::synchronize_with() would make the field follow itself\n");
  }
  EXPECT_TRUE(f1->t0_is_set());
  EXPECT_EQ(f1->get_t0(), 2.0);
  // With f2 reading f1, letting f1 follow f2 would leave the lookup of t0 with no end. The refusal
  // must keep f1's own value of 2.
  f2->synchronize_with(f1);
  ErrorCapture capture;
  f1->synchronize_with(f2);
  EXPECT_EQ(capture.text.str(), "error: TimeDependent_Field::synchronize_with() would close a loop of followers\n");
  EXPECT_TRUE(f1->t0_is_set());
  EXPECT_EQ(f2->get_t0(), 2.0);
}

TEST(TimeDependent_Field, VisitorsSeeTheKindAndByDefaultAnElement)
{
  // Counting overrides just the overload for Element, so it shows the fallback that Kind, with its
  // overload for the concrete type, does not need.
  struct Counting : ConstVisitor {
    int elements = 0;
    void visit(const Element *) override { ++elements; }
  } counting;
  struct Kind : Visitor {
    TimeDependent_Field *seen = nullptr;
    void visit(TimeDependent_Field *f) override { seen = f; }
  } kind;
  auto f = field();
  f->accept_(counting);
  f->accept_(kind);
  EXPECT_EQ(counting.elements, 1);
  EXPECT_EQ(kind.seen, f.get());
}

} // namespace
