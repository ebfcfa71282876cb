#pragma once
// The two powers of a field scaled by sqrt(P_actual / P_map): P_map, the power its map
// stands for, is a finite power above 0; P_actual, the power it runs at, a finite power
// of 0 or more.  A field run at 0 is switched off: its field is 0, and a particle crosses
// it as a drift.  A power outside these ranges would make the field NaN or infinite
// everywhere, losing every particle without a word: it is refused.
#include <cmath>

// sqrt(P_actual / P_map); 0 at P_actual 0, whatever P_map.
inline double rf_power_scale(double P_map, double P_actual)
{
  return P_actual == 0.0 ? 0.0 : std::sqrt(P_actual / P_map);
}

// For the setters: whether P is a power that set_P_map (or set_P_actual) takes; if not,
// the error line "set_P_map(): the power P_map = -1 is not a finite power above 0;
// nothing is changed".
bool rf_accepts_P_map(double P);
bool rf_accepts_P_actual(double P);

// For the constructors: throws std::invalid_argument naming `who` and the power refused.
void rf_require_powers(const char *who, double P_map, double P_actual);
