// A lattice built from a Twiss table of the Quorvel optics program: one placed element
// per data row, in file order, rolled by the row's TILT.  The table is read whole first
// (beam/TwissTableFile.hh), so header variables apply to every row wherever they stand.
#include "lattice/Lattice.hh"

#include "core/Constants.hh"
#include "core/Messages.hh"
#include "beam/TwissTableFile.hh"
#include "magnets/Bpm.hh"
#include "magnets/Corrector.hh"
#include "magnets/Drift.hh"
#include "magnets/Multipole.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "magnets/Solenoid.hh"
#include "rf/Pillbox_Cavity.hh"

#include <cmath>
#include <complex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int n_orders = 21;   // K0L ... K20L and K0SL ... K20SL

// The columns read, in the order of a row's cells.
enum Column { KEYWORD, NAME, L, K0L, K0SL = K0L + n_orders, KSI = K0SL + n_orders, ANGLE, E1, E2, HGAP, FINT,
              HKICK, VKICK, TILT, VOLT, LAG, FREQ, HARMON };
constexpr Column K1L = Column(K0L + 1);

const std::vector<std::string> &column_names()
{
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"KEYWORD", "NAME", "L"};
    for (const char *suffix : {"L", "SL"})
      for (int order = 0; order < n_orders; ++order)
        n.push_back(std::string(1, 'K').append(std::to_string(order)).append(suffix));
    for (const char *name : {"KSI", "ANGLE", "E1", "E2", "HGAP", "FINT", "HKICK", "VKICK", "TILT", "VOLT", "LAG",
                             "FREQ", "HARMON"})
      n.push_back(name);
    return n;
  }();
  return names;
}

// What the header says of the reference particle.  A momentum that no header variable
// gives stays unknown (NaN): the magnets then wait for the beam's own (autophase).
struct Reference {
  double q = 1.0;                   // e
  double Pc = std::nan("");         // MeV/c
  double E = std::nan("");          // MeV
  double mass = std::nan("");       // MeV/c^2
  double machine_length = 0.0;      // m

  explicit Reference(const std::vector<TwissTableFile::HeaderVariable> &header)
  {
    for (const auto &h : header) {   // the last occurrence wins
      if (h.name == "CHARGE")
        q = h.value;
      else if (h.name == "PC")
        Pc = h.value * 1000.0;
      else if (h.name == "ENERGY")
        E = h.value * 1000.0;
      else if (h.name == "MASS")
        mass = h.value * 1000.0;
      else if (h.name == "LENGTH")
        machine_length = h.value;
    }
    if (std::isnan(Pc))
      Pc = std::sqrt((E - mass) * (E + mass));   // NaN unless both are known
    if (std::isnan(E))
      E = std::hypot(Pc, mass);
  }
  // A zero charge or momentum would make every magnet infinitely strong or field-free:
  // unknown as well.
  double P_over_Q() const { return std::isfinite(Pc / q) && Pc != 0.0 ? Pc / q : std::nan(""); }
  double beta() const { return Pc / E; }
};

// sin(x) / x, with its series where the quotient loses digits.
double sinc(double x)
{
  const double ax = std::fabs(x);
  if (ax >= 0.011048543456039806)
    return std::sin(x) / x;
  if (ax < 0x1p-26)
    return 1.0;
  double s = 1.0 - x * x / 6.0;
  if (ax >= 0x1p-13)
    s += x * x * x * x / 120.0;
  return s;
}

// One row being turned into its element.
class RowBuilder {
public:
  RowBuilder(const TwissTableFile::Row &row, const Reference &reference, std::string where)
    : row(row), reference(reference), where(std::move(where)) {}

  std::shared_ptr<Element> build();
  double value(Column c) const { return TwissTableFile::number(row[c]); }
  // Whether the element takes its strength from the reference momentum per charge.
  bool uses_rigidity = false;

private:
  std::string text(Column c) const { return TwissTableFile::text(row[c]); }
  double P_over_Q()
  {
    uses_rigidity = true;
    return reference.P_over_Q();
  }
  std::shared_ptr<Element> multipole(std::vector<std::complex<double>> KnL);
  std::shared_ptr<Element> sbend();
  std::shared_ptr<Element> solenoid();
  std::shared_ptr<Element> rf_cavity();
  std::shared_ptr<Element> cavity_refused(const std::string &why) const;

  const TwissTableFile::Row &row;
  const Reference &reference;
  std::string where;   // the row, as messages name it
};

std::shared_ptr<Element> RowBuilder::build()
{
  const std::string keyword = row[KEYWORD] ? text(KEYWORD) : "DRIFT";
  const double length = value(L);
  static const std::set<std::string> drifts = {"DRIFT", "INSTRUMENT", "COLLIMATOR", "MARKER"};
  if (drifts.count(keyword))
    return std::make_shared<Drift>(length);
  if (keyword == "MONITOR" || keyword == "HMONITOR" || keyword == "VMONITOR")
    return std::make_shared<Bpm>(length, 0.0, 0.0);
  if (keyword == "QUADRUPOLE") {
    auto quadrupole = std::make_shared<Quadrupole>(length);
    quadrupole->set_K1L(P_over_Q(), value(K1L));
    return quadrupole;
  }
  if (keyword == "KICKER" || keyword == "HKICKER" || keyword == "VKICKER") {
    auto corrector = std::make_shared<Corrector>(length);
    corrector->set_kick(P_over_Q(), 1000.0 * value(HKICK), 1000.0 * value(VKICK));
    return corrector;
  }
  // The table gives a rectangular bend's arc length and effective edges, as a sector bend's.
  if (keyword == "SBEND" || keyword == "RBEND")
    return sbend();
  const auto order = [this](int n) { return std::complex<double>(value(Column(K0L + n)), value(Column(K0SL + n))); };
  if (keyword == "SEXTUPOLE")
    return multipole({0.0, 0.0, order(2)});
  if (keyword == "OCTUPOLE")
    return multipole({0.0, 0.0, 0.0, order(3)});
  if (keyword == "MULTIPOLE") {
    std::vector<std::complex<double>> KnL;
    for (int n = 0; n < n_orders; ++n)
      KnL.push_back(order(n));
    return multipole(std::move(KnL));
  }
  if (keyword == "SOLENOID")
    return solenoid();
  if (keyword == "RFCAVITY")
    return rf_cavity();
  HLV::warning() << "element type '" << keyword << "' is not implemented - replacing it with a Drift.\n";
  return std::make_shared<Drift>(length);
}

std::shared_ptr<Element> RowBuilder::multipole(std::vector<std::complex<double>> KnL)
{
  auto m = std::make_shared<Multipole>(value(L));
  m->set_KnL(P_over_Q(), KnL);
  return m;
}

std::shared_ptr<Element> RowBuilder::sbend()
{
  auto bend = std::make_shared<SBend>(value(L), value(ANGLE), P_over_Q(), value(E1), value(E2), 0.0);
  bend->set_hgap(value(HGAP));
  bend->set_fint(value(FINT));
  bend->set_K1L(value(K1L));
  return bend;
}

std::shared_ptr<Element> RowBuilder::solenoid()
{
  const double length = value(L);
  if (length == 0.0) {
    HLV::warning() << "thin solenoids are not yet implemented, replacing the solenoid with a drift.\n";
    return std::make_shared<Drift>(0.0);
  }
  // Radius 0: a hard-edge solenoid without aperture, as the table gives no radius.
  auto s = std::make_shared<Solenoid>(length, 0.0, 0.0);
  s->set_KS(P_over_Q(), value(KSI) / length);
  return s;
}

// A pillbox of one cell whose voltage over the cell is VOLT for a particle of the
// reference speed crossing it on crest (the transit-time factor folded into the field).
std::shared_ptr<Element> RowBuilder::rf_cavity()
{
  const double length = value(L);
  if (!(length > 0.0))
    return cavity_refused("has no length");
  const double beta = reference.beta();   // NaN when the header cannot give it
  double frequency = value(FREQ) * 1e6;   // Hz
  if (frequency == 0.0)                     // the harmonic of the revolution frequency
    frequency = beta * HLV::clight / reference.machine_length * value(HARMON);
  if (!(frequency > 0.0 && std::isfinite(frequency)))
    return cavity_refused("has no frequency (FREQ 0, and no LENGTH and ENERGY to form one from HARMON)");
  const double x = std::isnan(beta) ? 0.0 : M_PI * length * frequency / (HLV::clight * beta);
  const double E0 = value(VOLT) * 1e6 / reference.q / sinc(x) / length;   // V/m
  if (!std::isfinite(E0))
    return cavity_refused("has no finite field amplitude (a zero CHARGE or transit-time factor)");
  MatrixNd coefficients(1, 1);
  coefficients(0, 0) = E0;
  auto cavity = std::make_shared<Pillbox_Cavity>(coefficients, frequency, length, 1.0);
  cavity->set_phid(360.0 * value(LAG) - 90.0);
  return cavity;
}

std::shared_ptr<Element> RowBuilder::cavity_refused(const std::string &why) const
{
  HLV::error() << "RFCAVITY " << where << ' ' << why << " - replacing it with a Drift.\n";
  return std::make_shared<Drift>(value(L));
}

// Why the lattice stops before this row, or nothing when the row can be read.
std::string refusal(const TwissTableFile &table, size_t i)
{
  const auto &shape = table.shapes[i];
  if (shape.columns == 0)
    return "line " + std::to_string(shape.line) + " is a row before any column line";
  if (shape.cells < shape.columns)
    return "line " + std::to_string(shape.line) + " holds " + std::to_string(shape.cells) +
           " cells where the column line names " + std::to_string(shape.columns);
  return std::string();
}

// Places the element of row i, rolled by its TILT, at the end of `lattice`; or says why
// the row cannot be placed (a length or an angle that no element has: NaN, infinite).
std::string append_row(Lattice &lattice, const TwissTableFile &table, size_t i, const Reference &reference,
                       const std::string &filename, bool &rigidity_needed)
{
  const auto &row = table.rows[i];
  const size_t line = table.shapes[i].line;
  const std::string name = TwissTableFile::text(row[NAME]);
  std::ostringstream where;
  where << "'" << name << "' (line " << line << " of '" << filename << "')";
  RowBuilder builder(row, reference, where.str());
  const double tilt = builder.value(TILT);
  if (!std::isfinite(tilt))
    return "line " + std::to_string(line) + " has a TILT that is not finite";
  std::shared_ptr<Element> element;
  try {
    element = builder.build();   // a fresh element: the lattice's own
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception &e) {   // an element refuses what it cannot be made of
    return "line " + std::to_string(line) + ": " + e.what();
  }
  rigidity_needed = rigidity_needed || builder.uses_rigidity;
  element->set_name(name);
  lattice.append_ref(std::move(element), 0.0, 0.0, 0.0, tilt, 0.0, 0.0, "entrance");
  return std::string();
}

} // namespace

Lattice::Lattice(const std::string &filename) : Lattice()
{
  const auto table = TwissTableFile::read(filename, column_names());
  if (!table)
    return;
  const Reference reference(table->header);
  bool rigidity_needed = false;
  std::string refused;
  for (size_t i = 0; i < table->rows.size() && refused.empty(); ++i) {
    refused = refusal(*table, i);
    if (refused.empty())
      refused = append_row(*this, *table, i, reference, filename, rigidity_needed);
  }
  if (refused.empty() && table->first_binary_line)   // reading stopped there
    refused = "line " + std::to_string(table->first_binary_line) + " holds bytes that are not text";
  if (!refused.empty())
    HLV::error() << "the Twiss table '" << filename << "': " << refused << "; the lattice ends before it.\n";
  if (rigidity_needed && std::isnan(reference.P_over_Q()))
    HLV::warning() << "the Twiss table '" << filename
                   << "' gives no reference momentum (PC, or ENERGY and MASS): its magnets take it from the "
                      "first beam they track.\n";
}
