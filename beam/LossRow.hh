#pragma once
// A force row [MeV/m] that marks its particle lost: a NaN in any component.  Effects mark a
// loss with NaN rows (the end of a range, a script's NaN); a row NaN in one component only
// would otherwise leave the particle alive with a NaN momentum.
#include <cmath>

inline bool is_loss_row(const double *F) { return std::isnan(F[0]) || std::isnan(F[1]) || std::isnan(F[2]); }
