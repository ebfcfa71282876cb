// The holds a run takes on everything it may reach, seen from other threads: they last
// as long as the outermost run of the thread that took them, a refused run lets go of
// what it had held, and an ended run holds nothing.
#include "lattice/Lattice_claim.hh"
#include "magnets/Drift.hh"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

std::shared_ptr<Lattice> line_of(std::initializer_list<std::shared_ptr<Element>> elements)
{
  auto line = std::make_shared<Lattice>();
  for (const auto &e : elements)
    line->append_ref(e);
  return line;
}

// Whether a thread other than the caller's must keep its hands off `e`.
bool held_for_others(const std::shared_ptr<Element> &e)
{
  return std::async(std::launch::async, [&] { return RunHolds::held_by_another_thread(*e); }).get();
}

} // namespace

TEST(RunHolds, ANestedRunsHoldsLastAsLongAsTheOutermostRun)
{
  auto outer_drift = std::make_shared<Drift>(1.0), inner_drift = std::make_shared<Drift>(2.0);
  auto outer_line = line_of({outer_drift}), inner_line = line_of({inner_drift});
  {
    const RunHolds outer(*outer_line, "outer");
    {
      const RunHolds inner(*inner_line, "inner");
      EXPECT_FALSE(RunHolds::held_by_another_thread(*inner_drift));
    }
    EXPECT_TRUE(held_for_others(outer_drift));
    EXPECT_TRUE(held_for_others(inner_drift));   // the outer run may still reach it again
  }
  EXPECT_FALSE(held_for_others(outer_drift));
  EXPECT_FALSE(held_for_others(inner_drift));
}

TEST(RunHolds, ARunRefusedAtAnElementAnotherThreadHoldsLetsGoOfTheOthers)
{
  auto shared = std::make_shared<Drift>(1.0), own = std::make_shared<Drift>(2.0);
  auto first = line_of({shared}), second = line_of({own, shared});
  std::promise<void> held, done;
  auto runner = std::async(std::launch::async, [&] {
    const RunHolds holds(*first, "first");
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_TRUE(RunHolds::held_by_another_thread(*shared));
  EXPECT_THROW(RunHolds(*second, "second"), std::runtime_error);
  EXPECT_FALSE(held_for_others(own));
  EXPECT_TRUE(RunHolds::held_by_another_thread(*shared));
  done.set_value();
  runner.get();
  EXPECT_FALSE(RunHolds::held_by_another_thread(*shared));
  EXPECT_NO_THROW(RunHolds(*second, "second"));
}

// A run holds an element whichever line it reaches it through: the lattice it runs, a
// lattice nested in it, or a lattice that no shared pointer owns (and that the element
// therefore does not know of).  Meanwhile the element is another thread's to keep off,
// and a run of another thread through a line that stores the element only since the run
// began is refused, as is a run of the nested lattice itself.
TEST(RunHolds, AnElementIsHeldThroughWhicheverLineTheRunReachesItBy)
{
  struct Built {
    const Lattice *run;                 // the line the run tracks
    const Lattice *also_refused;        // a line of it that another thread may not run, if any
  };
  std::vector<std::shared_ptr<Lattice>> lines;
  std::unique_ptr<Lattice> unowned;
  struct Case {
    const char *what;
    std::function<Built(const std::shared_ptr<Element> &)> build;
  } cases[] = {
    {"the lattice run",
     [&](const std::shared_ptr<Element> &e) {
       lines.push_back(line_of({std::make_shared<Drift>(0.5), e}));
       return Built{lines.back().get(), nullptr};
     }},
    {"a lattice nested in it",
     [&](const std::shared_ptr<Element> &e) {
       auto inner = line_of({e});
       lines.push_back(line_of({std::make_shared<Drift>(0.5), inner}));
       lines.push_back(inner);
       return Built{lines[lines.size() - 2].get(), inner.get()};
     }},
    {"a lattice no shared pointer owns",
     [&](const std::shared_ptr<Element> &e) {
       unowned = std::make_unique<Lattice>();
       unowned->append_ref(e);
       return Built{unowned.get(), nullptr};
     }},
  };
  for (const auto &c : cases) {
    auto element = std::make_shared<Drift>(1.0);
    const Built built = c.build(element);
    std::promise<void> held, done;
    auto runner = std::async(std::launch::async, [&] {
      const RunHolds holds(*built.run, "first");
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_TRUE(RunHolds::held_by_another_thread(*element)) << c.what;
    auto second = line_of({std::make_shared<Drift>(2.0), element});
    EXPECT_THROW(RunHolds(*second, "second"), std::runtime_error) << c.what;
    if (built.also_refused) {
      EXPECT_THROW(RunHolds(*built.also_refused, "nested"), std::runtime_error) << c.what;
    }
    done.set_value();
    runner.get();
    EXPECT_FALSE(RunHolds::held_by_another_thread(*element)) << c.what;
    EXPECT_NO_THROW(RunHolds(*second, "second")) << c.what;
  }
}
