// A lattice keeps the plan of its runs from one run to the next, and does not read its
// elements again until something the plan was made from changes.  Whatever changes
// between two runs shows in the second: it gives the bits of a run of a line that had
// the change before its first run, particles, lost list and table rows alike.
#include "lattice/Lattice.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "element/Visitor.hh"
#include "lattice_test_support.hh"

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace lattice_test;

namespace {

// Open drifts (which a block crosses in one go), a fenced one that loses particles, a
// quadrupole, and a nested lattice of drifts.
struct Line {
  std::shared_ptr<Lattice> lattice = std::make_shared<Lattice>();
  std::shared_ptr<Drift> open = std::make_shared<Drift>(0.6);
  std::shared_ptr<Drift> fenced = std::make_shared<Drift>(1.2);
  std::shared_ptr<Quadrupole> quad = std::make_shared<Quadrupole>(0.5, 2000.0, 0.9);
  std::shared_ptr<Lattice> nested = std::make_shared<Lattice>();
  std::shared_ptr<Drift> nested_drift = std::make_shared<Drift>(0.2);

  Line()
  {
    fenced->set_aperture(0.004);
    nested->append_ref(nested_drift);
    nested->append_ref(std::make_shared<Drift>(0.5));
    for (const std::shared_ptr<Element> &e :
         std::vector<std::shared_ptr<Element>>{std::make_shared<Drift>(0.4), open, std::make_shared<Drift>(0.3),
                                               fenced, quad, std::make_shared<Drift>(0.25), nested,
                                               std::make_shared<Drift>(0.7)})
      lattice->append_ref(e);
    lattice->set_tt_nsteps(0);
  }
};

// Slopes wide enough for the fenced drift to lose some particles, at several S.
Beam test_beam()
{
  std::vector<Particle> ps;
  for (int i = 0; i < 40; ++i)
    ps.push_back(bunch_test::particle(0.1 * (i % 7) - 0.3, 0.3 * (i % 13) - 1.8, 0.05 * (i % 5), 0.2 * (i % 11) - 1.0,
                                      0.0, 2000.0 * (1.0 + 0.002 * (i % 3)), i));
  return Beam(bunch_test::bunch_of(ps, 0.5));
}

struct Outcome {
  Beam beam;
  MatrixNd lost;
  std::vector<MatrixNd> table;
};

Outcome run(Lattice &lattice)
{
  Outcome o{lattice.track(test_beam()), lattice.get_lost_particles(), lattice.get_transport_table("%S %mean_x %N")};
  return o;
}

bool same_outcome(const Outcome &a, const Outcome &b)
{
  if (!same_particles(a.beam, b.beam) || !same_matrix(a.lost, b.lost) || a.table.size() != b.table.size())
    return false;
  for (size_t k = 0; k < a.table.size(); ++k)
    if (!same_matrix(a.table[k], b.table[k]))
      return false;
  return true;
}

// Lengthens every drift it is handed, as a user's walk over a line may.
class Lengthen : public Visitor {
public:
  using Visitor::visit;
  void visit(Element *e) override
  {
    if (auto *drift = dynamic_cast<Drift *>(e))
      drift->set_length(drift->get_length() * 1.25);
  }
};

} // namespace

TEST(LinePlan, AChangeBetweenTwoRunsShowsInTheSecond)
{
  struct Case {
    const char *what;
    std::function<void(Line &)> change;
  } cases[] = {
    {"length of an open drift", [](Line &l) { l.open->set_length(0.95); }},
    {"aperture of an open drift", [](Line &l) { l.open->set_aperture(0.001); }},
    {"aperture of the fenced drift taken away", [](Line &l) { l.fenced->set_aperture_shape("none"); }},
    {"half-width of the fenced drift's aperture", [](Line &l) { l.fenced->set_aperture_x(0.0025); }},
    {"steps of the fenced drift", [](Line &l) { l.fenced->set_nsteps(6); }},
    {"table rows inside a drift", [](Line &l) { l.open->set_tt_nsteps(2); }},
    {"magnetic field in a drift", [](Line &l) { l.open->set_static_Bfield(0.0, 0.05, 0.0); }},
    {"placement of the fenced drift", [](Line &l) { l.fenced->set_offsets(0.0015, 0.0, 0.0); }},
    {"placement changed through the mutable placements",
     [](Line &l) {
       for (Lattice::Element_3d *placement : l.lattice->recursive_get_elements_3d())
         if (placement->element == l.fenced)
           placement->offset = Offset(Frame(1.5, -0.5, 0.0, 0.0, 0.0, 0.0));
     }},
    {"an element inserted",
     [](Line &l) {
       l.lattice->insert_element_after(l.quad.get(), std::make_shared<Drift>(0.33), 0, 0, 0, 0, 0, 0);
     }},
    {"an element appended", [](Line &l) { l.lattice->append_ref(std::make_shared<Drift>(0.45)); }},
    {"an element appended to the nested lattice",
     [](Line &l) { l.nested->append_ref(std::make_shared<Drift>(0.35)); }},
    {"drifts lengthened by a visitor",
     [](Line &l) {
       Lengthen visitor;
       l.lattice->accept(visitor);
     }},
    {"an element removed", [](Line &l) { l.lattice->remove_element(l.open.get()); }},
    {"an element replaced",
     [](Line &l) { l.lattice->replace_element(l.open.get(), std::make_shared<Quadrupole>(0.6, 2000.0, -0.7)); }},
    {"a drift of the nested lattice lengthened", [](Line &l) { l.nested_drift->set_length(0.9); }},
    {"the line's own table rows", [](Line &l) { l.lattice->set_tt_nsteps(3); }},
  };
  for (const auto &c : cases) {
    Line reference;
    c.change(reference);
    const Outcome expected = run(*reference.lattice);
    Line line;
    const Outcome before = run(*line.lattice);   // the plan made, and kept
    c.change(line);
    const Outcome after = run(*line.lattice);
    EXPECT_FALSE(same_outcome(after, before)) << c.what << ": the change makes no difference";
    EXPECT_TRUE(same_outcome(after, expected)) << c.what;
  }
}
