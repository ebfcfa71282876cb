// A lattice built from a Twiss table of the Quorvel optics program: one placed element
// per data row, in file order, rolled by the row's TILT.  The table is read whole first
// (lattice/TwissTableFile.hh), so header variables apply to every row wherever they stand.
#include "lattice/Lattice.hh"

#include "core/Constants.hh"
#include "core/Messages.hh"
#include "lattice/TwissTableFile.hh"
#include "magnets/Bpm.hh"
#include "magnets/Corrector.hh"
#include "magnets/Drift.hh"
#include "magnets/Multipole.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "magnets/Solenoid.hh"

#include <cmath>
#include <complex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int n_orders = 21;   // K0L ... K20L and K0SL ... K20SL

// The columns read, in the order of a row's cells.
enum Column { KEYWORD, NAME, L, K0L, K0SL = K0L + n_orders, KSI = K0SL + n_orders, ANGLE, E1, E2, HGAP, FINT,
              HKICK, VKICK, TILT, VOLT, LAG, FREQ, HARMON, N_COLUMNS };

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

// One row being turned into its element.
class RowBuilder {
public:
  RowBuilder(const TwissTableFile::Row &row, const Reference &reference, std::string where)
    : row(row), reference(reference), where(std::move(where)) {}

  std::shared_ptr<Element> build();
  double operator[](Column c) const { return TwissTableFile::number(row[c]); }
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
  std::shared_ptr<Element> sbend(double length, double e1, double e2);
  std::shared_ptr<Element> solenoid();
  std::shared_ptr<Element> rf_cavity();
  std::shared_ptr<Element> drift_instead(const std::string &why) const;

  const TwissTableFile::Row &row;
  const Reference &reference;
  std::string where;   // the row, as messages name it
};

std::shared_ptr<Element> RowBuilder::build()
{
  const std::string keyword = row[KEYWORD] ? text(KEYWORD) : "DRIFT";
  const double length = (*this)[L];
  static const std::set<std::string> drifts = {"DRIFT", "INSTRUMENT", "COLLIMATOR", "MARKER"};
  if (drifts.count(keyword))
    return std::make_shared<Drift>(length);
  if (keyword == "MONITOR" || keyword == "HMONITOR" || keyword == "VMONITOR")
    return std::make_shared<Bpm>(length, 0.0, 0.0);
  if (keyword == "QUADRUPOLE") {
    auto quadrupole = std::make_shared<Quadrupole>(length);
    quadrupole->set_K1L(P_over_Q(), (*this)[Column(K0L + 1)]);
    return quadrupole;
  }
  if (keyword == "KICKER" || keyword == "HKICKER" || keyword == "VKICKER") {
    auto corrector = std::make_shared<Corrector>(length);
    corrector->set_kick(P_over_Q(), 1000.0 * (*this)[HKICK], 1000.0 * (*this)[VKICK]);
    return corrector;
  }
  // The table gives a rectangular bend's arc length and effective edges, as a sector bend's.
  if (keyword == "SBEND" || keyword == "RBEND")
    return sbend(length, (*this)[E1], (*this)[E2]);
  const auto order = [this](int n) { return std::complex<double>((*this)[Column(K0L + n)], (*this)[Column(K0SL + n)]); };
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
  auto m = std::make_shared<Multipole>((*this)[L]);
  m->set_KnL(P_over_Q(), KnL);
  return m;
}

std::shared_ptr<Element> RowBuilder::sbend(double length, double e1, double e2)
{
  auto bend = std::make_shared<SBend>(length, (*this)[ANGLE], P_over_Q(), e1, e2, 0.0);
  bend->set_hgap((*this)[HGAP]);
  bend->set_fint((*this)[FINT]);
  bend->set_K1L((*this)[Column(K0L + 1)]);
  return bend;
}

std::shared_ptr<Element> RowBuilder::solenoid()
{
  const double length = (*this)[L];
  if (length == 0.0) {
    HLV::warning() << "thin solenoids are not yet implemented, replacing the solenoid with a drift.\n";
    return std::make_shared<Drift>(0.0);
  }
  // Radius 0: a hard-edge solenoid without aperture, as the table gives no radius.
  auto s = std::make_shared<Solenoid>(length, 0.0, 0.0);
  s->set_KS(P_over_Q(), (*this)[KSI] / length);
  return s;
}

std::shared_ptr<Element> RowBuilder::rf_cavity()
{
  return drift_instead("has no cavity to become");
}

std::shared_ptr<Element> RowBuilder::drift_instead(const std::string &why) const
{
  HLV::error() << "RFCAVITY " << where << ' ' << why << " - replacing it with a Drift.\n";
  return std::make_shared<Drift>((*this)[L]);
}

std::string binary_bytes(const TwissTableFile &table)
{
  return "line " + std::to_string(table.first_binary_line) + " holds bytes that are not text";
}

// Why the lattice stops before this row, or nothing when the row can be built.
std::string refusal(const TwissTableFile &table, size_t i)
{
  const auto &shape = table.shapes[i];
  if (table.first_binary_line && table.first_binary_line <= shape.line)
    return binary_bytes(table);
  if (shape.columns == 0)
    return "line " + std::to_string(shape.line) + " is a row before any column line";
  if (shape.cells < shape.columns)
    return "line " + std::to_string(shape.line) + " holds " + std::to_string(shape.cells) +
           " cells where the column line names " + std::to_string(shape.columns);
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
  size_t i = 0;
  for (; i < table->rows.size(); ++i) {
    const std::string refused = refusal(*table, i);
    if (!refused.empty()) {
      HLV::error() << "the Twiss table '" << filename << "': " << refused << "; the lattice ends before it.\n";
      break;
    }
    const auto &row = table->rows[i];
    const std::string name = TwissTableFile::text(row[NAME]);
    std::ostringstream where;
    where << "'" << name << "' (line " << table->shapes[i].line << " of '" << filename << "')";
    RowBuilder builder(row, reference, where.str());
    const auto element = builder.build();
    rigidity_needed = rigidity_needed || builder.uses_rigidity;
    element->set_name(name);
    append_ref(element->clone(), 0.0, 0.0, 0.0, builder[TILT], 0.0, 0.0, "entrance");
  }
  if (i == table->rows.size() && table->first_binary_line)   // past the last row
    HLV::error() << "the Twiss table '" << filename << "': " << binary_bytes(*table) << ".\n";
  if (rigidity_needed && std::isnan(reference.P_over_Q()))
    HLV::warning() << "the Twiss table '" << filename
                   << "' gives no reference momentum (PC, or ENERGY and MASS): its magnets take it from the "
                      "first beam they track.\n";
}
