"""Speed of beam loading, against baselines measured in the same run.

1. The force of BeamLoading (steady state, short-range wake, transient correction) on a
   bunch of 10^6 electrons along S, on all threads, against the library's own drift of
   the same bunch on all threads.  Per bunch the gradients and the wake are tabulated over
   its length; per particle the force then costs one interpolation (two with the
   transient), after one pass for the bunch's window and mean and one for its charge per
   bin.  Measured inside a tracking run: a drift of 10 steps with 10 kicks of the effect
   against the same drift without them, so that a kick's time (the force and the kick
   that applies it) stands beside a step's drift; also on one thread, where the shared
   machine's load weighs least.  Target: the force at most 2x the drift.
   The script form (CollectiveEffect.compute_force) is timed too: it also copies the
   (N, 3) forces into a numpy array.
2. The transit-time tables of BeamLoadingSW (21 x 41 x 21 trajectories, the phases over
   one RF period, for each of the two cell kinds of a 3 GHz cavity of 2.5 cells) on one
   thread and on all threads, and whether the two tables agree to the bit.  Target: at
   most 20 s on all cores (twice the 10 s of tables with 21 phase nodes).
3. The force of BeamLoadingSW on 10^5 particles in time, its cavity's t0 unset (the field
   warns once, then only tests a flag) against t0 set.  Target: a ratio of 1.

The CPU model and its vector extensions, and the load average before and after, are
printed: on a shared machine the all-threads figures are only as good as the cores left
free.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_beam_loading.py [repeats]
"""
import math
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
F_RF, PHI = 3e9, 2 * math.pi / 3
VECTOR_FLAGS = ("sse4_2", "avx", "avx2", "fma", "avx512f", "avx512dq", "avx512vl")


def cpu_line():
    model, present = cpu(VECTOR_FLAGS)
    return f"CPU: {model}, {os.cpu_count()} threads, vector extensions: {' '.join(present) or 'none listed'}"


def median_time(action, repeats):
    action()   # warm-up
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        action()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def electrons(n, rng):
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2] = rng.normal(0, 1.0, n), rng.normal(0, 1.0, n)
    M[:, 1], M[:, 3] = rng.normal(0, 0.1, n), rng.normal(0, 0.1, n)
    M[:, 4] = rng.normal(0, 1.0, n)
    M[:, 5] = 100.0 * (1 + 1e-3 * rng.normal(0, 1, n))
    return M


def profile(v):
    return np.array([float(v)])


def kick_in_a_run(bunch, effect, repeats):
    """A drift step of a 10-step drift, and the extra time of one kick of the effect."""
    tracked = {}
    for kicks in (False, True):
        d = hlv.Drift(1.0)
        d.set_nsteps(10)
        if kicks:
            d.set_cfx_nsteps(10)
            d.add_collective_effect(effect)
        line = hlv.Lattice()
        line.append(d)
        tracked[kicks] = median_time(lambda: line.track(bunch), repeats)
    return tracked[False] / 10, (tracked[True] - tracked[False]) / 10


def bench_force(repeats):
    rng = np.random.default_rng(1)
    bunch = hlv.Bunch6d(ELECTRON, 1e10, -1.0, electrons(10**6, rng))
    bl = hlv.BeamLoading(30, F_RF, PHI, profile(1e4), profile(5000.0), profile(0.01), 1e10, -1.0, 3e8, 64)
    field = hlv.TW_Field(4e6, profile(1e4), profile(5000.0), profile(0.01), F_RF, PHI, 30)
    step, kick = kick_in_a_run(bunch, bl, repeats)
    cores = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = 1
    step_1, kick_1 = kick_in_a_run(bunch, bl, repeats)
    hlv.cvar.number_of_threads = cores
    drift = median_time(lambda: bunch.drift(0.001), repeats)
    steady = median_time(lambda: hlv.CollectiveEffect.compute_force(bl, bunch, 400.0, 10.0), repeats)
    copy = median_time(lambda: np.array(bunch.get_phase_space("%x %y %t")), repeats)
    bl.set_unloaded_gradient(np.array([4e6, 4e6]), 1e5, 0.0, field)
    step_t, kick_t = kick_in_a_run(bunch, bl, repeats)
    print(f"  in a run: a drift step of 10^6 particles {step * 1e3:8.2f} ms   (baseline)")
    print(f"  in a run: a kick, steady state and wake  {kick * 1e3:8.2f} ms   {kick / step:5.2f} x drift step")
    print(f"  in a run: a kick, with the transient     {kick_t * 1e3:8.2f} ms   {kick_t / step_t:5.2f} x drift step")
    print(f"  in a run, 1 thread: a drift step         {step_1 * 1e3:8.2f} ms   (baseline)")
    print(f"  in a run, 1 thread: a kick, steady, wake {kick_1 * 1e3:8.2f} ms   {kick_1 / step_1:5.2f} x drift step")
    print(f"  script form: drift of 10^6 particles     {drift * 1e3:8.2f} ms   (baseline)")
    print(f"  script form: force and its numpy array   {steady * 1e3:8.2f} ms   {steady / drift:5.2f} x drift")
    print(f"  (an (N, 3) array out of the bunch alone  {copy * 1e3:8.2f} ms   {copy / drift:5.2f} x drift)")


def sw_cavity(ncells):
    c = hlv.SW_Structure(2e7, F_RF, 299792458.0 / (2 * F_RF), ncells)
    c.set_t0(0.0)
    return c


def bench_tables(cores):
    c = sw_cavity(2.5)
    results = {}
    for threads in (1, cores):
        hlv.cvar.number_of_threads = threads
        t0 = time.perf_counter()
        sw = hlv.BeamLoadingSW(c, 1e4, 5000.0, 2.5, ELECTRON, -1.0, 0.5)
        results[threads] = (time.perf_counter() - t0, sw.get_TT1(), sw.get_TT2())
    one, many = results[1], results[cores]
    same = np.array_equal(one[1], many[1]) and np.array_equal(one[2], many[2])
    print(f"  tables, 1 thread                         {one[0]:8.2f} s    (baseline)")
    print(f"  tables, {cores} threads                        {many[0]:8.2f} s    speed-up {one[0] / many[0]:5.2f}, "
          f"identical to the bit: {same}")


def bench_unset_t0(repeats):
    rng = np.random.default_rng(2)
    M = electrons(10**5, rng)
    M[:, 4] = 0.0
    times = {}
    for unset in (False, True):
        c = sw_cavity(2.5)
        c.add_collective_effect(hlv.BeamLoadingSW(c, 1e4, 5000.0, 2.5, ELECTRON, -1.0, 0.5))
        effect = c.get_collective_effects()[0]
        bunch = hlv.Bunch6dT(hlv.Bunch6d(ELECTRON, 1e10, -1.0, M))
        bunch.drift(50.0)   # into the cells
        if unset:
            c.unset_t0()
        times[unset] = median_time(lambda: hlv.CollectiveEffect.compute_force(effect, bunch, 1.0), repeats)
    print(f"  standing-wave force, cavity t0 set       {times[False] * 1e3:8.2f} ms   (baseline)")
    print(f"  standing-wave force, cavity t0 unset     {times[True] * 1e3:8.2f} ms   {times[True] / times[False]:5.2f} x")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    cores = hlv.cvar.max_number_of_threads
    print(cpu_line())
    print(f"load average before: {os.getloadavg()}")
    hlv.cvar.number_of_threads = cores
    print(f"BeamLoading on 10^6 particles, {cores} threads:")
    bench_force(repeats)
    print("BeamLoadingSW transit-time tables (2 x 21 x 41 x 21 trajectories):")
    bench_tables(cores)
    hlv.cvar.number_of_threads = cores
    print(f"BeamLoadingSW on 10^5 particles in time, {cores} threads:")
    bench_unset_t0(repeats)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
