#pragma once
// The search that autophase makes for an RF field's reference time t0 [mm/c]: the t0 at
// which a reference particle leaves with the largest momentum at phase 0.  A scan of one
// period T in 37 points, then Brent's minimiser within one scan interval either side of
// the best point, until the bracket is narrower than T/1000.  Shared by an RF element
// phased on its own and by a volume phasing the elements it holds.
#include <exception>
#include <functional>

struct CrestSearch {
  double t0;                   // the time found; the last scan point when no point gave a value
  bool found;                  // some scan point gave a value
  std::exception_ptr failure;  // the first exception of a refinement trial (counted as NaN)
};

// `minus_Pc(t0)` sets the trial t0, tracks the reference particle and returns -Pc
// [MeV/c], NaN when it does not arrive.  A scan trial that throws is skipped; a
// refinement trial that throws counts as NaN, which ends the refinement, and its
// exception is handed back.  No exception crosses GSL.
CrestSearch search_crest(double T, const std::function<double(double)> &minus_Pc);
