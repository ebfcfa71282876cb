#pragma once
// Where a volume's last time-domain run spent its wall time [s], read from one clock at
// the seams of each cycle: moving the particles (their field evaluations included), the
// bookkeeping between cycles (plane crossings, losses, transport-table samples,
// snapshots), the space-charge kicks and the collective-effect kicks; and the run's
// integration steps and evaluations of the summed field.  For benchmarks.
#include <cstddef>

struct VolumeRunTimings {
  double motion = 0.0;
  double bookkeeping = 0.0;
  double space_charge = 0.0;
  double collective = 0.0;
  size_t steps = 0;
  size_t field_evaluations = 0;
};
