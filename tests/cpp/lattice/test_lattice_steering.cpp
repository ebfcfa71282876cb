#include "lattice/Lattice.hh"
#include "magnets/Corrector.hh"
#include "lattice_test_support.hh"

using namespace lattice_test;

namespace {

// [C1, D, L[C2]]
std::shared_ptr<Lattice> two_correctors()
{
  auto inner = std::make_shared<Lattice>();
  inner->append_ref(std::make_shared<Corrector>(0.0, 0.3, -0.4));
  auto line = std::make_shared<Lattice>();
  line->append_ref(std::make_shared<Corrector>(0.0, 0.1, 0.2));
  line->append_ref(straight(1.0));
  line->append_ref(inner);
  return line;
}

MatrixNd rows(std::initializer_list<std::initializer_list<double>> r)
{
  MatrixNd M(r.size(), r.size() ? r.begin()->size() : 0);
  Eigen::Index i = 0;
  for (const auto &row : r) {
    Eigen::Index k = 0;
    for (double v : row)
      M(i, k++) = v;
    ++i;
  }
  return M;
}

} // namespace

TEST(LatticeSteering, CorrectorStrengthsReadSetVaryAndReset)
{
  auto line = two_correctors();
  EXPECT_TRUE(line->get_correctors_strengths().isApprox(rows({{0.1, 0.2}, {0.3, -0.4}}), 1e-15));
  const MatrixNd M = rows({{1.5, -2.5}, {0.25, 4.0}});
  line->set_correctors_strengths(M);
  EXPECT_TRUE(line->get_correctors_strengths().isApprox(M, 1e-15));
  line->vary_correctors_strengths(M);
  line->vary_correctors_strengths(M);
  EXPECT_TRUE(line->get_correctors_strengths().isApprox(3 * M, 1e-15));
  line->reset_correctors();
  EXPECT_EQ(line->get_correctors_strengths(), MatrixNd::Zero(2, 2));
  // The stored coefficient is -0.0 + 0i.
  EXPECT_TRUE(std::signbit(line->get_correctors()[0]->get_strengths()[0].real()));
}

TEST(LatticeSteering, StrengthMatricesOfAnotherShapeAreRefused)
{
  auto line = two_correctors();
  const MatrixNd before = line->get_correctors_strengths();
  for (const MatrixNd &M : {MatrixNd(1, 2), MatrixNd(3, 2), MatrixNd(2, 3), MatrixNd(0, 2)}) {
    ErrorLines errors;
    line->set_correctors_strengths(M);
    line->vary_correctors_strengths(M);
    EXPECT_EQ(errors.text(), "error: expected a 2-column matrix with as many rows as correctors in the lattice.\n");
  }
  EXPECT_EQ(before, line->get_correctors_strengths());
  Lattice none;
  none.set_correctors_strengths(MatrixNd(0, 2));
  EXPECT_EQ(none.get_correctors_strengths().rows(), 0);
  EXPECT_EQ(none.get_correctors_strengths().cols(), 2);
}
