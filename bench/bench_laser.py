"""Speed of the laser interaction: a bunch of 10^6 electrons (1 GeV/c, 20 um rms, 1 ps)
crossing a 1030 nm laser pulse head-on in 21 steps, on one thread and on all threads.

Printed per case: the median time of Lattice.track through the laser element, in ns per
particle-step (10^6 particles x 21 steps); its ratio to the same element with the laser
moved 50 m off the beam (the same steps and geometry tests, nothing to scatter: the
baseline, measured in the same run) and to Bunch6d.drift of the bunch (the library's own
pass over the particles, per step); the photons stored; and the one-thread time over the
CPU time of the run (1: its threads together do no more work than one thread alone,
whatever share of the machine they got).  The cases: event by event
(min_number_of_gammas_per_slice = 0, a few photons per thousand electrons), and the
weighted regime (one Klein-Nishina event per particle and step inside the pulse, its
photons lighter than Nmin dropped so that the timing is the physics, not the storage).
Last, whether two runs with the same seed agree to the bit.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_laser.py [repeats]
"""
import os
import statistics
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402
from bench_wakefields import median_drift  # noqa: E402  (the timing of a drift)
from cpu_info import cpu  # noqa: E402

ELECTRON = 0.51099895
N, STEPS = 10**6, 21


def make_bunch():
    rng = np.random.default_rng(1)
    M = np.zeros((N, 6))
    M[:, 0], M[:, 2] = rng.normal(0, 0.02, N), rng.normal(0, 0.02, N)
    M[:, 4] = rng.normal(0, 0.3, N)
    M[:, 5] = 1000.0 * (1 + 1e-4 * rng.normal(0, 1, N))
    return hlv.Bunch6d(ELECTRON, 50 * hlv.cvar.pC, -1.0, M)


def line_with(K, Nmin=0.0, off_axis=False):
    laser = hlv.LaserBeam(1.0)
    laser.position = np.array([50.0 if off_axis else 0.0, 0.0, 0.5])
    laser.set_direction(0, 0, -1)
    laser.R, laser.pulse_length = 0.02, 1.0
    laser.min_number_of_gammas_per_slice, laser.Nmin = K, Nmin
    line = hlv.Lattice()
    line.append(laser)
    return line


def median_track(line, bunch, repeats):
    """Median wall time and the CPU time of that run (all threads), and the photons stored."""
    runs, out = [], None
    for _ in range(repeats):
        hlv.rng_set_seed(7)
        t0, c0 = time.perf_counter(), time.process_time()
        out = line.track(bunch)
        runs.append((time.perf_counter() - t0, time.process_time() - c0))
    wall, cpu_seconds = sorted(runs)[len(runs) // 2]
    return wall, cpu_seconds, len(out) - N


def per_step_ns(seconds):
    return seconds / (N * STEPS) * 1e9


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    model, vector = cpu()
    print(f"CPU: {model}; vector extensions: {' '.join(vector)}; hardware threads: {hlv.cvar.max_number_of_threads}")
    print(f"load average before: {os.getloadavg()[0]:.1f}")
    bunch = make_bunch()
    cases = [("event by event", line_with(0)), ("weighted, K = 1", line_with(1, Nmin=1e3))]
    one = {}
    for threads in sorted({1, hlv.cvar.max_number_of_threads}):
        hlv.cvar.number_of_threads = threads
        base = median_track(line_with(0, off_axis=True), bunch, repeats)[0]
        drift = median_drift(bunch, repeats)
        print(f"\n{threads} thread(s): laser out of reach {per_step_ns(base):.1f} ns per particle-step (baseline); "
              f"a drift of the bunch {drift / N * 1e9:.1f} ns per particle")
        for name, line in cases:
            t, cpu_seconds, photons = median_track(line, bunch, repeats)
            one.setdefault(name, t)
            print(f"  {name:16s} {per_step_ns(t):8.1f} ns per particle-step  x{t / base:5.2f} of the baseline  "
                  f"x{t / (STEPS * drift):6.1f} of a drift per step  photons stored: {photons}")
            # On a busy machine the wall time says little of the threads; the CPU time of
            # the run says whether they cost more than one thread's work.
            print(f"  {'':16s} CPU {cpu_seconds:.2f} s: 1-thread time / CPU time {one[name] / cpu_seconds:.2f}")
    hlv.cvar.number_of_threads = hlv.cvar.max_number_of_threads
    runs = []
    for _ in range(2):
        hlv.rng_set_seed(11)
        runs.append(cases[0][1].track(bunch).get_phase_space("%x %xp %y %yp %t %Pc"))
    print(f"\ntwo runs with one seed on {hlv.cvar.number_of_threads} threads identical to the bit: "
          f"{runs[0].shape == runs[1].shape and np.array_equal(runs[0], runs[1])}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
