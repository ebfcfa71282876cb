"""Field evaluations per second of the RF field maps on one thread.

  * 3-D maps of 41 x 41 x 101 nodes with both E and B, linear and cubic;
  * r-z maps of 101 x 41 nodes with both E and B, linear and cubic;
  * on-axis maps of 101 nodes, linear and cubic;
evaluated at the same 10^6 random points off the axis inside the maps, through the
array form of get_field.  The baseline, measured in the same run, is a field-free
ConstantField evaluated at the same points: the cost of the array passes around the
evaluations, which is taken off each map's time to give the map's own cost.  Medians of
the repeats.

Targets: a cubic 3-D evaluation of E and B costs less than 20 times a linear one, and an
on-axis evaluation less than an r-z one.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_rf_maps.py [points] [repeats]
"""
import os
import statistics
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402

F = 1.3e9
L = 0.1   # m


def maps():
    rng = np.random.default_rng(1)
    c3 = [rng.normal(size=(41, 41, 101)) + 1j * rng.normal(size=(41, 41, 101)) for _ in range(6)]
    c2 = [rng.normal(size=(101, 41)) + 1j * rng.normal(size=(101, 41)) for _ in range(4)]
    c1 = rng.normal(size=101) + 1j * rng.normal(size=101)
    g3 = (-0.01, -0.01, 0.0005, 0.0005, L / 100, -1, F, 1)
    g2 = (0.00025, L / 100, -1, F, 1)
    g1 = (L / 100, -1, F, 1)
    return {
        "3-D linear": hlv.RF_FieldMap(*c3, *g3),
        "3-D cubic": hlv.RF_FieldMap_CINT(*c3, *g3),
        "r-z linear": hlv.RF_FieldMap_2d(*c2, *g2),
        "r-z cubic": hlv.RF_FieldMap_2d_CINT(*c2, *g2),
        "axis linear": hlv.RF_FieldMap_1d(c1, *g1),
        "axis cubic": hlv.RF_FieldMap_1d_CINT(c1, *g1),
    }


def seconds(element, points, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        element.get_field(*points)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    hlv.cvar.number_of_threads = 1
    rng = np.random.default_rng(2)
    points = (rng.uniform(-9.0, 9.0, n), rng.uniform(-9.0, 9.0, n), rng.uniform(0.0, 1000 * L, n),
              rng.uniform(0.0, 1000.0, n))
    elements = maps()
    for e in elements.values():
        e.set_t0(0.0)
    baseline = seconds(hlv.ConstantField(L), points, repeats)
    own = {}
    print(f"{n} points, one thread, median of {repeats}")
    print(f"{'baseline (no field)':22s} {n / baseline:12.3e} evaluations/s")
    for name, e in elements.items():
        t = seconds(e, points, repeats)
        own[name] = max(t - baseline, 1e-12)
        print(f"{name:22s} {n / t:12.3e} evaluations/s   own cost {1e9 * own[name] / n:7.1f} ns")
    print(f"3-D cubic / linear (own cost):  {own['3-D cubic'] / own['3-D linear']:5.2f}   target < 20")
    print(f"axis / r-z, linear (own cost):  {own['axis linear'] / own['r-z linear']:5.2f}   target < 1")
    print(f"axis / r-z, cubic (own cost):   {own['axis cubic'] / own['r-z cubic']:5.2f}   target < 1")


if __name__ == "__main__":
    main()
