"""Time-domain tracking speed through a Volume.

  * 10^5 electrons through a volume holding a solenoid and a drift, with the "rk2", "rk4"
    and "leapfrog" integrators, on one thread and on all threads: particle-steps per
    second (particles times the run's time steps) and the parallel efficiency (speed-up
    over one thread divided by the thread count).  The adaptive "rk2" and "rk4" run under
    the stated tolerances ADAPTIVE_EPSABS and ADAPTIVE_EPSREL (GSL's standard control),
    not under the accurate default step control, which takes minutes on this case: the
    benchmark runs in about a minute on an idle machine.
  * The engine's own cost: a zero-field volume (one drift) tracked with the leapfrog over
    the same number of steps, once in a single cycle (the particles are integrated
    without a stop), once in cycles of 10 steps (a tenth of the volume, the cycle of a
    run without intervals) and once in cycles of one step (crossings, losses and the
    continue test after every step).  The extra time over the single cycle is what the
    engine adds per cycle; its share of the run is printed for both cycle lengths, with
    the field evaluations per particle-step (the leapfrog closes every cycle with a half
    kick, so a short cycle also costs the integrator more evaluations).

Medians of the repeats, one and all threads taking turns; the load average at the start
and the process's CPU time beside the wall time show a run that did not get its cores on a
shared machine.  The share of a one-thread run spent outside the parallel motion, and the
efficiency it alone allows on all threads, are measured in the same run and do not
depend on the load.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_volume.py [particles] [repeats]
"""
import os
import statistics
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402

ELECTRON = 0.51099895   # MeV/c^2
PZ = 10.0               # MeV/c
L_MM = 1000.0           # the volume: a solenoid of 0.5 m, then a drift of 0.5 m
DT_MM = 5.0
STEPS = 100             # the run: t from 0 to STEPS * DT_MM, all particles inside
ADAPTIVE_EPSABS = 1e-6  # the adaptive integrators' tolerances (absolute, relative)
ADAPTIVE_EPSREL = 1e-6


def electrons(n):
    rng = np.random.default_rng(1)
    M = np.zeros((n, 6))
    M[:, 0] = rng.normal(0.0, 1.0, n)     # X [mm]
    M[:, 1] = rng.normal(0.0, 0.01, n)    # Px [MeV/c]
    M[:, 2] = rng.normal(0.0, 1.0, n)
    M[:, 3] = rng.normal(0.0, 0.01, n)
    M[:, 4] = 0.0
    M[:, 5] = PZ
    return hlv.Bunch6dT(ELECTRON, 1e9, -1.0, M)


def solenoid_volume():
    v = hlv.Volume()
    v.add(hlv.Solenoid(0.5, 0.2, 0.05), 0, 0, 0)
    v.add(hlv.Drift(0.5), 0, 0, 0.5)
    return v


def drift_volume():
    v = hlv.Volume()
    v.add(hlv.Drift(1.0), 0, 0, 0)
    return v


def timed(volume, bunch, repeats, thread_counts):
    """Median wall and CPU time [s] of a run for each thread count, and the median share
    of the wall time spent outside the parallel motion of the particles (the copies in
    and out, the bookkeeping between cycles).  The thread counts take turns within each
    repeat, so that a change of the machine's load meanwhile falls on all of them alike."""
    volume.track(electrons(10))   # what the elements prepare on their first call (tables)
    walls = {n: [] for n in thread_counts}
    cpus = {n: [] for n in thread_counts}
    outside = {n: [] for n in thread_counts}
    saved = hlv.cvar.number_of_threads
    try:
        for _ in range(repeats):
            for n in thread_counts:
                hlv.cvar.number_of_threads = n
                w, c = time.perf_counter(), time.process_time()
                volume.track(bunch)
                walls[n].append(time.perf_counter() - w)
                cpus[n].append(time.process_time() - c)
                outside[n].append(1.0 - volume.get_run_timings().motion / walls[n][-1])
    finally:
        hlv.cvar.number_of_threads = saved
    return [(statistics.median(walls[n]), statistics.median(cpus[n]), statistics.median(outside[n]))
            for n in thread_counts]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    all_threads = hlv.cvar.max_number_of_threads
    bunch = electrons(n)
    steps = n * STEPS
    print(f"{n} electrons of {PZ} MeV/c, {STEPS} steps of {DT_MM} mm/c; 1 and {all_threads} threads")
    print(f"rk2, rk4 under epsabs {ADAPTIVE_EPSABS:g}, epsrel {ADAPTIVE_EPSREL:g}")
    print("load average at the start: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    print("serial: the share of a one-thread run outside the parallel motion; bound: the efficiency")
    print(f"that this share alone allows on {all_threads} threads (Amdahl), whatever the machine's load")
    print(f"{'integrator':>10} {'threads':>8} {'wall s':>8} {'cpu s':>8} {'steps/s':>12} {'efficiency':>10} "
          f"{'serial':>7} {'bound':>6}")
    for algorithm in ("rk2", "rk4", "leapfrog"):
        v = solenoid_volume()
        v.odeint_algorithm = algorithm
        if algorithm != "leapfrog":
            v.odeint_epsabs, v.odeint_epsrel = ADAPTIVE_EPSABS, ADAPTIVE_EPSREL
        v.dt_mm = DT_MM
        v.t_max_mm = STEPS * DT_MM
        one, many = timed(v, bunch, repeats, (1, all_threads))
        efficiency = one[0] / many[0] / all_threads
        bound = 1.0 / (1.0 + (all_threads - 1) * one[2])
        print(f"{algorithm:>10} {1:>8} {one[0]:8.3f} {one[1]:8.3f} {steps / one[0]:12.4g} {'':>10} {one[2]:7.2%}")
        print(f"{algorithm:>10} {all_threads:>8} {many[0]:8.3f} {many[1]:8.3f} {steps / many[0]:12.4g} "
              f"{efficiency:10.2f} {'':>7} {bound:6.2f}")

    print("\nengine's own cost: zero-field volume, leapfrog, one thread")
    results = {}
    for label, setting in (("one cycle", dict(t_max_mm=STEPS * DT_MM)),
                           ("cycle of 10 steps", dict(t_max_mm=STEPS * DT_MM,
                               cfx_dt_mm=10 * DT_MM)),
                           ("cycle of one step", dict(t_max_mm=STEPS * DT_MM, cfx_dt_mm=DT_MM))):
        v = drift_volume()
        v.odeint_algorithm = "leapfrog"
        v.dt_mm = DT_MM
        for k, value in setting.items():
            setattr(v, k, value)
        wall = timed(v, bunch, repeats, (1,))[0][0]
        results[label] = (wall, v.get_run_timings().field_evaluations / steps)
    base = results["one cycle"][0]
    for label, (wall, evaluations) in results.items():
        share = (wall - base) / wall
        print(f"{label:>18}: {wall:8.3f} s, {steps / wall:12.4g} steps/s, engine share {max(share, 0.0):6.1%}, "
              f"{evaluations:.2f} field evaluations per particle-step")


if __name__ == "__main__":
    main()
