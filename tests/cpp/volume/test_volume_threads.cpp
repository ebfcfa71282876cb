// Volumes run on several threads while they share elements and a lattice laid in them by
// reference: a run holds what it reaches, so runs and edits that would touch it from
// another thread are refused instead of racing with it (scripts/run_tsan.sh runs these
// under the thread sanitizer).
#include "volume/Volume.hh"

#include "lattice/Lattice.hh"
#include "lattice/Lattice_claim.hh"
#include "magnets/Drift.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr double PROTON = 938.27208816;

// The protons sit 0.1 mm apart in X, all with the same Pz: with n = 20 they span 0 to 1.9 mm.
Bunch6dT protons(size_t n)
{
  Bunch6dT bunch;
  for (size_t i = 0; i < n; ++i) {
    ParticleT p;
    p.mass = PROTON;
    p.Q = 1;
    p.N = 1;
    p.X = 0.1 * double(i);
    p.Pz = 1000.0;
    bunch.append({p});
  }
  return bunch;
}

// Both volumes reach the same two objects, `laid` and `shared`, while `other` meets them only
// through `shared`. So holding one volume is enough to block the second volume and the lattice
// too.
struct SharedLines {
  std::shared_ptr<Drift> shared = std::make_shared<Drift>(0.2);
  std::shared_ptr<Lattice> laid = std::make_shared<Lattice>();
  std::shared_ptr<Lattice> other = std::make_shared<Lattice>();
  std::vector<std::shared_ptr<Volume>> volumes;

  SharedLines()
  {
    laid->append(std::make_shared<Drift>(0.2));
    other->append_ref(shared);
    for (int k = 0; k < 2; ++k) {
      auto v = std::make_shared<Volume>();
      v->add_ref(laid, 0, 0, 0);
      v->add_ref(std::static_pointer_cast<Element>(shared), 0, 0, 0.2);
      v->dt_mm = 5.0;
      volumes.push_back(v);
    }
  }
};

} // namespace

TEST(VolumeThreads, WhatARunHoldsIsRefusedToOtherThreads)
{
  SharedLines lines;
  // Stands in for a run in progress, so the conflict needs no timing. It belongs to this thread
  // and lasts to the end of the test, hence the attempts below come from another one.
  const RunHolds holds(*lines.volumes[0], "test");
  bool volume_refused = false, lattice_refused = false;
  size_t laid_size = 0;
  std::thread([&] {
    try {
      lines.volumes[1]->track(protons(2));
    } catch (const std::runtime_error &) {
      volume_refused = true;
    }
    try {
      Bunch6d bunch;
      lines.other->track(bunch);
    } catch (const std::runtime_error &) {
      lattice_refused = true;
    }
    // Outside any try block: an exception here would end the program, so the edit has to be
    // refused by leaving the lattice at its one element.
    lines.laid->append(std::make_shared<Drift>(1.0));
    laid_size = lines.laid->size();
  }).join();
  EXPECT_TRUE(volume_refused);
  EXPECT_TRUE(lattice_refused);
  EXPECT_EQ(laid_size, 1u);
  EXPECT_TRUE(lines.laid->is_being_tracked());
}

TEST(VolumeThreads, RunsAndEditsFromSeveralThreadsEitherRunWholeOrAreRefused)
{
  SharedLines lines;
  std::atomic<int> whole{0}, refused{0};
  std::vector<std::thread> threads;
  // Threads 0 and 1 each track their own volume, thread 2 edits the lattice both share.
  for (int k = 0; k < 3; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < 20; ++i)
        try {
          if (k == 2) {
            // Zero length, so an accepted edit does not change the path the protons take.
            lines.laid->append(std::make_shared<Drift>(0.0));
            continue;
          }
          lines.volumes[size_t(k)]->track(protons(20));
          // A run that returns with fewer than 20 protons at the exit counts as neither whole nor
          // refused, which breaks the sum below.
          whole += lines.volumes[size_t(k)]->get_bunch_at_s1().size() == 20 ? 1 : 0;
        } catch (const std::runtime_error &) {
          ++refused;
        }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_GT(whole.load(), 0);
  // Two tracking threads with 20 attempts each; edits are not counted.
  EXPECT_EQ(whole.load() + refused.load(), 40);
}
