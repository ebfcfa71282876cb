/*
 * Tests field powers and words the refusals. The setter tests write an error line and return
 * false, while rf_require_powers throws with the same wording. Each power is tested alone before
 * the pair, because the scale divides by P_map and takes a root, which needs P_map above 0 first.
 */
#include "rf/RF_Power.hh"

#include "core/Messages.hh"

#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

struct PowerRule {
  const char *name;
  bool zero_allowed;
  const char *range() const { return zero_allowed ? "of 0 or more" : "above 0"; }
  // NaN fails either comparison, but infinity passes both, hence the separate finiteness test.
  bool accepts(double P) const { return (zero_allowed ? P >= 0.0 : P > 0.0) && std::isfinite(P); }
  std::string refusal(double P) const
  {
    std::ostringstream out;
    out << "the power " << name << " = " << P << " is not a finite power " << range();
    return out.str();
  }
};

constexpr PowerRule MAP{"P_map", false}, ACTUAL{"P_actual", true};

bool accepted_by_setter(const PowerRule &rule, double P)
{
  if (rule.accepts(P))
    return true;
  HLV::error() << "set_" << rule.name << "(): " << rule.refusal(P) << "; nothing is changed\n";
  return false;
}

// Why two powers in their ranges are refused together.
std::string field_not_finite(double P_map, double P_actual, double largest)
{
  // With P_map = 1 and P_actual = 4 the scale is 2, so a node part of 1e308 overflows although
  // each power is in range.
  std::ostringstream out;
  out << "give a field that is not finite: the map's nodes, up to " << largest << ", times sqrt(P_actual / P_map) = "
      << rf_power_scale(P_map, P_actual);
  return out.str();
}

} // namespace

bool rf_accepts_P_map(double P) { return accepted_by_setter(MAP, P); }
bool rf_accepts_P_actual(double P) { return accepted_by_setter(ACTUAL, P); }

void rf_refuse_field(const char *power, double P_map, double P_actual, double largest)
{
  // Compares the text, not the pointers; a name other than P_map is treated as P_actual.
  const bool map = std::string(power) == MAP.name;
  HLV::error() << "set_" << power << "(): the power " << power << " = " << (map ? P_map : P_actual) << " beside "
               << (map ? ACTUAL.name : MAP.name) << " = " << (map ? P_actual : P_map) << " would "
               << field_not_finite(P_map, P_actual, largest) << "; nothing is changed\n";
}

void rf_require_powers(const char *who, double P_map, double P_actual, double largest)
{
  // P_map comes first, so when both are out of range the exception names P_map.
  for (const auto &[rule, P] : {std::pair{MAP, P_map}, std::pair{ACTUAL, P_actual}})
    if (!rule.accepts(P))
      throw std::invalid_argument(std::string(who) + ": " + rule.refusal(P));
  if (!rf_field_stays_finite(P_map, P_actual, [largest] { return largest; })) {
    std::ostringstream out;
    out << who << ": the powers P_map = " << P_map << " and P_actual = " << P_actual << " "
        << field_not_finite(P_map, P_actual, largest);
    throw std::invalid_argument(out.str());
  }
}
