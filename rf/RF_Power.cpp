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

} // namespace

bool rf_accepts_P_map(double P) { return accepted_by_setter(MAP, P); }
bool rf_accepts_P_actual(double P) { return accepted_by_setter(ACTUAL, P); }

void rf_require_powers(const char *who, double P_map, double P_actual)
{
  for (const auto &[rule, P] : {std::pair{MAP, P_map}, std::pair{ACTUAL, P_actual}})
    if (!rule.accepts(P))
      throw std::invalid_argument(std::string(who) + ": " + rule.refusal(P));
}
