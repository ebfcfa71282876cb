"""Speed of one wake kick against the library's own drift of the same bunch.

A Gaussian bunch of 10^6 electrons (1 nC at 1 GeV/c) is kicked by the short-range wake of
a periodic structure, the tabulated wake and the resistive-wall wake, with 1,000 bins, on
all cores; the baseline is Bunch6d.drift(1.0) over the same bunch, measured in the same
run.  Printed per wake: the median time of the whole kick (into a force matrix kept from
call to call, as tracking keeps it), its ratio to the drift (target: at most 3), and the
split over the stages (range, deposit, wake samples: the wakes averaged over the bins,
transforms, interpolation).  The resistive-wall wake is kicked twice per bunch: its first
kick computes the averages (quadratures close to the source), the second finds them still
valid (same bunch length, bins and radius) and reuses them.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_wakefields.py [repeats]
"""
import os
import statistics
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402
from cpu_info import cpu  # noqa: E402

ELECTRON = 0.51099895
STAGES = ("range", "deposit", "samples", "transforms", "interpolation")


def make_bunch(n, rng):
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2] = rng.normal(0, 0.5, n), rng.normal(0, 0.5, n)
    M[:, 1], M[:, 3] = rng.normal(0, 0.01, n), rng.normal(0, 0.01, n)
    M[:, 4] = rng.normal(0, 1.0, n)
    M[:, 5] = 1000.0 * (1 + 1e-3 * rng.normal(0, 1, n))
    return hlv.Bunch6d(ELECTRON, 6.241509074460763e9, -1.0, M)


def median_drift(bunch, repeats):
    times = []
    for k in range(repeats + 1):
        t0 = time.perf_counter()
        bunch.drift(1.0 if k % 2 == 0 else -1.0)
        times.append(time.perf_counter() - t0)
    return statistics.median(times[1:])


def median_kick(wake, bunch, repeats):
    hlv._testing_wake_kick_timings(wake, bunch)   # warm-up
    rows = [np.ravel(hlv._testing_wake_kick_timings(wake, bunch)) for _ in range(repeats)]
    return np.median(np.array(rows), axis=0)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    model, vector = cpu(("sse4_2", "avx", "avx2", "fma", "avx512f"))
    hlv.cvar.number_of_threads = hlv.cvar.max_number_of_threads
    print(f"CPU: {model}; vector extensions: {' '.join(vector)}; threads: {hlv.cvar.number_of_threads}")
    print(f"load average before: {os.getloadavg()[0]:.1f}")
    bunch = make_bunch(10**6, np.random.default_rng(1))
    drift = median_drift(bunch, repeats)
    print(f"drift of 10^6 particles over 1 m: {drift * 1e3:.2f} ms (baseline)")
    table = np.array([4.0, 3.0, 2.0, 1.5, 1.0, 0.5, 0.2, 0.0])
    wakes = [
        ("short-range", hlv.ShortRangeWakefield(0.004, 0.008, 0.0105)),
        ("tabulated", hlv.Wakefield_1d(-table, table, 0.001)),
        ("resistive wall", hlv.ResistiveWallWake(0.005, "copper")),
    ]
    print(f"{'wake':16s} {'kick ms':>8s} {'ratio':>6s}  " + " ".join(f"{s:>13s}" for s in STAGES))
    for name, wake in wakes:
        wake.set_nbins(1000)
        if name == "resistive wall":
            fresh = make_bunch(10**6, np.random.default_rng(2))
            first = np.ravel(hlv._testing_wake_kick_timings(wake, fresh))
            print(f"{'  first kick':16s} {first[5] * 1e3:8.2f} {first[5] / drift:6.2f}  "
                  + " ".join(f"{v * 1e3:10.3f} ms" for v in first[:5]))
        t = median_kick(wake, bunch, repeats)
        print(f"{name:16s} {t[5] * 1e3:8.2f} {t[5] / drift:6.2f}  " + " ".join(f"{v * 1e3:10.3f} ms" for v in t[:5]))
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
