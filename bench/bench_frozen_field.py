"""Speed of the frozen space-charge field: construction from a bunch and evaluation.

A Gaussian bunch of 10^6 protons at 100 MeV/c is frozen on a 32^3 mesh (one and four
velocity slices); then its field is evaluated at 10^6 points, half inside the mesh (the
mesh model) and half outside it (the multipole series).  Each is timed on one thread and
on all threads; printed are the median times, evaluations per second, and the speed-up
of all threads over one thread (the baseline measured in the same run).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_frozen_field.py [repeats]
"""
import os
import statistics
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpu_info import cpu  # noqa: E402

PROTON = 938.27208816


def bunch(n, rng):
    M = np.zeros((n, 9))
    M[:, 0], M[:, 2], M[:, 4] = rng.normal(0, 1.0, n), rng.normal(0, 1.0, n), rng.normal(0, 3.0, n)
    M[:, 5] = 100.0 * (1 + 0.01 * rng.normal(0, 1, n))
    M[:, 6], M[:, 7], M[:, 8] = PROTON, 1.0, 1e9 / n
    return hlv.Bunch6dT(M)


def median_time(f, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    all_threads = hlv.cvar.max_number_of_threads
    rng = np.random.default_rng(1)
    b = bunch(10**6, rng)
    n = 10**6
    inside = rng.normal(0, 1.0, (n // 2, 3))
    outside = rng.normal(0, 1.0, (n // 2, 3)) + np.array([0.0, 0.0, 40.0])
    x, y, z = (np.concatenate([inside[:, a], outside[:, a]]) for a in range(3))
    t = np.zeros(n)
    model, extensions = cpu()
    print(f"cpu: {model}; vector extensions: {' '.join(extensions)}")
    print(f"threads: 1 and {all_threads}; median of {repeats}")
    for slices in (1, 4):
        base = None
        for threads in (1, all_threads):
            hlv.cvar.number_of_threads = threads
            build = median_time(lambda: hlv.SpaceCharge_Field(b, 32, 32, 32, slices), repeats)
            field = hlv.SpaceCharge_Field(b, 32, 32, 32, slices)
            evaluate = median_time(lambda: field.get_field(x, y, z, t), repeats)
            line = (f"slices {slices} threads {threads:>2}: construction {1e3 * build:8.1f} ms, "
                    f"{n / evaluate / 1e6:6.2f} M evaluations/s")
            if base:
                line += f"  (speed-up: construction {base[0] / build:.2f}, evaluation {base[1] / evaluate:.2f})"
            else:
                base = (build, evaluate)
            print(line)
    hlv.cvar.number_of_threads = all_threads


if __name__ == "__main__":
    main()
