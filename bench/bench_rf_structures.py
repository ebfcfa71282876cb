"""Table build time and field evaluations per second of the analytic RF structures.

  * Pillbox_Cavity (TM010 and two higher modes), SW_Structure and TW_Structure of one
    cell at 3 GHz: the time to fill the tabulated field on one thread and on all
    threads, and the parallel efficiency (speed-up over one thread divided by the
    thread count) of the pillbox, whose table is the largest.  Beside the wall time on
    all threads, the process's CPU time: on a shared machine a wall time well above
    CPU time / threads means some threads waited for a core, and the one-thread time
    over that CPU time is the efficiency the build would reach on cores of its own.
    These builds follow a
    first one, untimed: each reuses the memory of the table freed before it, still
    mapped (the process's cache of large blocks), as a rebuild in a running program does.
    The first pillbox build of a process, whose table's memory comes fresh from the
    kernel (zeroed page by page on first touch), is timed apart, in new processes.  The
    pillbox table's bytes over its build time on all threads are printed against the
    triad bandwidth of the same run (the table is written once);
  * 10^6 field evaluations of each at random points inside it, on one thread, through
    the array form of get_field, with a field-free ConstantField over the same points as
    the baseline of the array passes.
Medians of the repeats; each build makes its table anew (the previous holder is gone).

Target: the pillbox table builds on all cores with a parallel efficiency of at least 0.7.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_rf_structures.py [cells] [points] [repeats]
"""
import math
import os
import statistics
import subprocess
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402
from bench_lattice import triad_bandwidth  # noqa: E402
from bench_rf_maps import seconds as eval_seconds  # noqa: E402  (the same timing of get_field over points)

F = 3e9
L_CELL = 299792458.0 / F / 2   # m


def makers(cells):
    return {
        "pillbox": lambda: hlv.Pillbox_Cavity(np.array([[1e7, 2e6, 1e6], [5e5, 2e5, 0.0]]), F, L_CELL, cells),
        "SW": lambda: hlv.SW_Structure(np.array([1e7, 2e6, 1e6]), F, L_CELL, cells),
        "TW": lambda: hlv.TW_Structure(np.array([1e7, 2e6, 1e6]), 0, F, 2 * math.pi / 3, cells),
    }


PILLBOX_NODE_BYTES = 5 * 16   # Ex, Ey, Ez, Bx, By, complex


def timed_build(make):
    """Wall time and the process's CPU time of one build; the element is freed outside
    the timing."""
    start, cpu_start = time.perf_counter(), time.process_time()
    element = make()
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    del element
    return wall, cpu


def build_seconds(make, threads, repeats):
    """Medians of the wall time and of the process's CPU time of a build that follows
    another one."""
    hlv.cvar.number_of_threads = threads
    timed_build(make)
    times = [timed_build(make) for _ in range(repeats)]
    return statistics.median(t[0] for t in times), statistics.median(t[1] for t in times)


FIRST_BUILD = "--first-build"


def first_build_seconds(cells, threads, repeats):
    """Medians of the wall and CPU time of the first pillbox build in a new process."""
    times = []
    for _ in range(repeats):
        out = subprocess.run([sys.executable, __file__, FIRST_BUILD, str(cells), str(threads)],
                             check=True, capture_output=True, text=True).stdout.split()
        times.append((float(out[0]), float(out[1])))
    return statistics.median(t[0] for t in times), statistics.median(t[1] for t in times)


def efficiency_line(label, one, many, many_cpu, threads):
    """The parallel efficiency of the wall times, and beside it the one-thread time over
    the CPU time on all threads: the efficiency the build reaches when no other process
    takes its cores (what is left below 1 is work added by running in parallel)."""
    return (f"{label}: {one:8.3f} s on 1 thread, {many:8.3f} s on {threads} "
            f"(CPU {many_cpu:6.3f} s), parallel efficiency {one / (many * threads):5.2f} "
            f"(1-thread time / CPU time {one / many_cpu:4.2f})")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == FIRST_BUILD:
        hlv.cvar.number_of_threads = int(sys.argv[3])
        print(*timed_build(makers(float(sys.argv[2]))["pillbox"]))
        return
    cells = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    all_threads = hlv.cvar.max_number_of_threads
    build = makers(cells)
    print(f"{cells} cell(s) at 3 GHz, {all_threads} threads available, median of {repeats}")
    build_times = {}
    for name, make in build.items():
        one, _ = build_seconds(make, 1, repeats)
        many, many_cpu = build_seconds(make, all_threads, repeats)
        build_times[name] = many
        print(efficiency_line(f"{name:8s} table build", one, many, many_cpu, all_threads))
    one, _ = first_build_seconds(cells, 1, repeats)
    many, many_cpu = first_build_seconds(cells, all_threads, repeats)
    print(efficiency_line("pillbox  first build in a process (fresh memory)", one, many, many_cpu, all_threads))
    table_bytes = 203 * 203 * int(101 * abs(cells)) * PILLBOX_NODE_BYTES
    bandwidth = triad_bandwidth(all_threads, repeats)
    print(f"pillbox table of {table_bytes / 1e6:.0f} MB built at {table_bytes / build_times['pillbox'] / 1e9:.1f} GB/s "
          f"on {all_threads} threads; triad bandwidth {bandwidth / 1e9:.1f} GB/s")
    hlv.cvar.number_of_threads = 1
    rng = np.random.default_rng(3)
    radius, length = 30.0, 1000 * L_CELL * cells
    r, a = radius * np.sqrt(rng.uniform(size=n)), rng.uniform(0, 2 * math.pi, n)
    points = (r * np.cos(a), r * np.sin(a), rng.uniform(0, length, n), rng.uniform(0, 1000.0, n))
    baseline = eval_seconds(hlv.ConstantField(L_CELL * cells), points, repeats)
    print(f"{'baseline':8s} {n / baseline:12.3e} evaluations/s (no field)")
    for name, make in build.items():
        element = make()
        element.set_t0(0.0)
        t = eval_seconds(element, points, repeats)
        print(f"{name:8s} {n / t:12.3e} evaluations/s, own cost {1e9 * max(t - baseline, 0.0) / n:7.1f} ns")
    hlv.cvar.number_of_threads = all_threads


if __name__ == "__main__":
    main()
