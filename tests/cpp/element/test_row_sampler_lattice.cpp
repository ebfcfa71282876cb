// A beam line's default table (a row after every element) takes its rows during the
// elements' chunked passes: each row must be the record that Bunch6d::get_info() gives of
// the beam after that element, to the bit, also where the element loses particles.
#include "beam/Statistics.hh"
#include "core/Settings.hh"
#include "lattice/Lattice.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// Every token of the record, so that a row is compared whole.
const char *const all_fields =
    "%S %mean_x %mean_y %mean_t %mean_xp %mean_yp %mean_Px %mean_Py %mean_Pz %mean_P %mean_K %mean_E "
    "%mean_Sx %mean_Sy %mean_Sz %sigma_x %sigma_y %sigma_t %sigma_px %sigma_py %sigma_pt %sigma_E %sigma_P "
    "%emitt_x %emitt_y %emitt_z %emitt_4d %emitt_6d %alpha_x %alpha_y %alpha_z %beta_x %beta_y %beta_z "
    "%disp_x %disp_y %disp_z %disp_px %disp_py %rmax %rmax90 %rmax99 %rmax99.9 %xmax %xmax90 %xmax99 "
    "%ymax %ymax90 %ymax99 %N";

std::vector<std::shared_ptr<Element>> line_elements()
{
  std::vector<std::shared_ptr<Element>> elements;
  for (int cell = 0; cell < 3; ++cell) {
    elements.push_back(std::make_shared<Quadrupole>(0.5, 2000.0, 1.2));
    elements.push_back(std::make_shared<Drift>(1.5));
    elements.push_back(std::make_shared<SBend>(1.5, 0.08, 2000.0));
    elements.push_back(std::make_shared<Quadrupole>(0.5, 2000.0, -1.2));
    elements.push_back(std::make_shared<Drift>(1.0));
  }
  elements[6]->set_aperture(0.006, 0.005, "rectangular");   // a third of a cell in: losses
  return elements;
}

Bunch6d gaussian_bunch(size_t n)
{
  std::mt19937_64 rng(11);
  std::normal_distribution<double> g;
  std::vector<Particle> ps;
  for (size_t i = 0; i < n; ++i)
    ps.push_back(bunch_test::particle(2.0 * g(rng), 0.5 * g(rng), 2.0 * g(rng), 0.5 * g(rng), g(rng),
                                      2000.0 * (1.0 + 1e-3 * g(rng)), int(i)));
  return bunch_test::bunch_of(ps);
}

} // namespace

TEST(RowSamplerInALine, EachRowIsTheRecordOfTheBeamAfterItsElement)
{
  test_support::ThreadCount threads(HLV::max_number_of_threads);
  const std::vector<std::shared_ptr<Element>> elements = line_elements();
  Lattice line;
  for (const auto &e : elements)
    line.append_ref(e);
  const size_t n = 5 * statistics_detail::block_size + 123;
  Bunch6d bunch = gaussian_bunch(n);
  line.track(bunch);
  const MatrixNd rows = line.get_transport_table(all_fields).at(0);
  ASSERT_EQ(rows.rows(), Eigen::Index(elements.size() + 1));
  // The reference: the bunch through one element at a time, its record after each.
  for (size_t k = 0; k < elements.size(); ++k) {
    Lattice one;
    one.append_ref(elements[k]);
    one.set_tt_nsteps(0);
    bunch = one.track(bunch);
    const std::vector<double> expected = bunch.get_info().get_bunch_info(all_fields);
    for (size_t c = 0; c < expected.size(); ++c)
      ASSERT_TRUE(bunch_test::same_bytes(rows(Eigen::Index(k + 1), Eigen::Index(c)), expected[c]))
          << "row after element " << k << ", field " << c;
  }
  EXPECT_LT(bunch.size(), n);   // the aperture lost some
  EXPECT_GT(bunch.size(), n / 2);
}
