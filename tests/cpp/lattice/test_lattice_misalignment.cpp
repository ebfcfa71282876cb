/*
 * Checks how a lattice displaces the elements placed in it and puts them back, reading the result
 * from the matrix of offsets, one row per placement. Most tests scatter a small nested line, by
 * spread alone or by element type, then compare rows or align them again. The random generator is
 * shared global state, so a test reseeds it just before the calls it compares; an extra draw in
 * between would shift the later values. Error text is captured where a call is expected to be
 * refused.
 */
#include "core/Random.hh"
#include "lattice/Lattice.hh"
#include "magnets/Bpm.hh"
#include "magnets/Corrector.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "lattice_test_support.hh"

using namespace lattice_test;

namespace {

// [D1, L2[Q, D2], D3]
std::shared_ptr<Lattice> nested_line()
{
  // The offsets matrix has five rows for this line, the nested lattice coming before its contents:
  // 0 is the first drift, 1 the inner lattice, 2 the quadrupole, 3 the inner drift, 4 the last
  // drift.
  auto inner = std::make_shared<Lattice>();
  inner->append_ref(std::make_shared<Quadrupole>(0.5, 0.1));
  inner->append_ref(straight(0.2));
  auto outer = std::make_shared<Lattice>();
  outer->append_ref(straight(1.0));
  outer->append_ref(inner);
  outer->append_ref(straight(2.0));
  return outer;
}

void expect_aligned_rows(const MatrixNd &M)
{
  // Aligned means zero displacement and the identity quaternion, whose scalar part sits in column
  // 3. A matrix without rows passes too.
  for (Eigen::Index i = 0; i < M.rows(); ++i)
    for (int k = 0; k < 7; ++k)
      EXPECT_EQ(M(i, k), k == 3 ? 1.0 : 0.0) << i << ", " << k;
}

} // namespace

TEST(LatticeMisalignment, SameSeedSameOffsetsAndNoAccumulation)
{
  auto a = nested_line(), b = nested_line();
  HLV::rng_set_seed(7);
  a->scatter_elements(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, "center");
  HLV::rng_set_seed(7);
  b->scatter_elements(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, "center");
  const MatrixNd first = a->get_elements_offsets();
  ASSERT_EQ(first.rows(), 5);
  EXPECT_EQ(first, b->get_elements_offsets());
  // Guards against a trivial match: two scatters that moved nothing would also compare equal.
  EXPECT_NE(first(0, 0), 0.0);

  // A second scatter replaces the first: seeded again, it gives the same matrix.
  HLV::rng_set_seed(7);
  a->scatter_elements(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, "center");
  EXPECT_EQ(first, a->get_elements_offsets());
}

TEST(LatticeMisalignment, OneDrawPerPlacementLastSpreadFirst)
{
  // A single x spread of 1 mm: the one draw per placement lands in x [mm].
  auto line = nested_line();
  HLV::rng_set_seed(11);
  line->scatter_elements(1.0, 0, 0, 0, 0, 0);
  // Rewinds the generator so the loop replays the scatter's draws in row order; reading the
  // offsets must not draw.
  HLV::rng_set_seed(11);
  const MatrixNd M = line->get_elements_offsets();
  for (Eigen::Index i = 0; i < M.rows(); ++i)
    EXPECT_DOUBLE_EQ(M(i, 0), HLV::rng_gaussian(1.0)) << i;
}

TEST(LatticeMisalignment, ZeroSpreadsDrawNothingAndAlign)
{
  auto line = nested_line();
  // Moves everything first, so the zero spreads have offsets to clear.
  line->scatter_elements(1, 1, 1, 1, 1, 1);
  HLV::rng_set_seed(3);
  line->scatter_elements(0, 0, 0, 0, 0, 0);
  expect_aligned_rows(line->get_elements_offsets());
  const double next = HLV::rng_gaussian(1.0);
  HLV::rng_set_seed(3);
  EXPECT_EQ(next, HLV::rng_gaussian(1.0));
}

TEST(LatticeMisalignment, ByTypeMovesOnlyThatKind)
{
  auto line = nested_line();
  line->scatter_elements("quadrupole", 1, 1, 1, 1, 1, 1);
  const MatrixNd M = line->get_elements_offsets();
  for (Eigen::Index i = 0; i < M.rows(); ++i)
    EXPECT_EQ(M(i, 0) != 0.0, i == 2) << i;
  EXPECT_EQ(line->scatter_elements<Quadrupole>(1, 1, 1, 1, 1, 1, "entrance"), 1u);

  // A corrector is a multipole.
  line->append_ref(std::make_shared<Corrector>());
  line->scatter_elements("multipole", 1, 0, 0, 0, 0, 0);
  EXPECT_NE(line->get_elements_offsets()(5, 0), 0.0);
  line->align_elements("corrector");

  line->scatter_elements("lattice", 1, 0, 0, 0, 0, 0);
  EXPECT_NE(line->get_elements_offsets()(1, 0), 0.0);
  // The corrector is already aligned, so these two calls must reset the remaining moved rows
  // before all six are checked.
  line->align_elements("quadrupole");
  line->align_elements("lattice");
  expect_aligned_rows(line->get_elements_offsets());
}

TEST(LatticeMisalignment, UnknownOrAbsentKindsAreReported)
{
  auto line = nested_line();
  line->scatter_elements(1, 1, 1, 1, 1, 1);
  const MatrixNd before = line->get_elements_offsets();
  // Names are case-sensitive, and a type the line doesn't contain gets the same message as an
  // unknown one.
  for (const char *type : {"sbend", "Quadrupole", "magnet"}) {
    ErrorLines errors;
    line->scatter_elements(type, 1, 1, 1, 1, 1, 1);
    line->align_elements(type);
    EXPECT_EQ(errors.text(), "error: couldn't find elements of type '" + std::string(type) + "' in the lattice\n");
  }
  {
    ErrorLines errors;
    line->align_elements("drift");   // align does not take drifts
    EXPECT_EQ(errors.text(), "error: couldn't find elements of type 'drift' in the lattice\n");
  }
  EXPECT_EQ(before, line->get_elements_offsets());
  // Without a type, drifts are aligned as well, unlike in the call by name above.
  line->align_elements();
  expect_aligned_rows(line->get_elements_offsets());
}

TEST(LatticeMisalignment, BadPivotKeepsTheOffsetsButDraws)
{
  auto line = nested_line();
  ErrorLines errors;
  HLV::rng_set_seed(5);
  line->scatter_elements(1, 0, 0, 0, 0, 0, "middle");
  const double next = HLV::rng_gaussian(1.0);
  expect_aligned_rows(line->get_elements_offsets());
  EXPECT_EQ(errors.text(), "error: argument 'reference' must be either 'entrance', 'center', or 'exit'\n");
  HLV::rng_set_seed(5);
  // One non-zero spread over five placements takes five draws, so the value drawn after the
  // refused scatter must be the sixth of this seed.
  for (int i = 0; i < 5; ++i)
    HLV::rng_gaussian(1.0);
  EXPECT_EQ(next, HLV::rng_gaussian(1.0));
}

TEST(LatticeMisalignment, DriftsScatterButDoNotAlignByName)
{
  auto line = std::make_shared<Lattice>();
  line->append_ref(std::make_shared<Drift>(1.0));
  line->append_ref(std::make_shared<Bpm>());
  line->scatter_elements("drift", 1, 0, 0, 0, 0, 0);
  line->scatter_elements("bpm", 0, 1, 0, 0, 0, 0);
  const MatrixNd M = line->get_elements_offsets();
  EXPECT_NE(M(0, 0), 0.0);
  EXPECT_EQ(M(0, 1), 0.0);
  EXPECT_NE(M(1, 1), 0.0);
  EXPECT_EQ(M(1, 0), 0.0);
  {
    ErrorLines errors;
    line->align_elements("drift");
    EXPECT_EQ(errors.text(), "error: couldn't find elements of type 'drift' in the lattice\n");
  }
  line->align_elements("bpm");
  EXPECT_EQ(line->get_elements_offsets()(1, 1), 0.0);
  // The drift keeps its x offset through both the refused call and the alignment of the other
  // type.
  EXPECT_EQ(line->get_elements_offsets()(0, 0), M(0, 0));
}
