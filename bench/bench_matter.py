"""Speed of the matter effects: a proton beam through a water absorber.

10^6 protons of 1 GeV cross 2 cm of water in 10 effect steps with multiple scattering
(Highland width, Gaussian projections), energy straggling and stopping power (Bethe), on
one thread and on all threads.  Beside it, in the same run, a vectorised numpy
implementation of the same step on contiguous arrays: Highland angles, a Gaussian energy
spread of Bohr's variance, the Bethe mean loss, and the drift between the steps.  (The
absorber's straggling takes its Landau branch here, kappa = 0.006, which costs a table
look-up where numpy draws a Gaussian.)  Printed: the CPU model and its vector extensions,
the nanoseconds per particle-step of each, the speed-up over numpy on one thread (target
at least 5) and the parallel efficiency of all threads (target at least 0.8), with the
CPU time beside each wall time.  On a shared machine the all-threads wall time is only as
good as the cores left free (the load average is printed before and after); the CPU time
of all threads against one thread's shows what the threads add to the work.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_matter.py [particles] [repeats]
"""
import os
import statistics
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402
from bench_wakefields import cpu  # noqa: E402  (the CPU model and its vector extensions)

PROTON = 938.27208816
ELECTRON = 0.51099895
K_BETHE = 0.3070749277362812          # MeV cm^2/mol
WATER = dict(X0=36.08, Z_A=0.55509, rho=1.0, I=79.7e-6)
LENGTH, STEPS, KINETIC = 0.02, 10, 1000.0   # m, effect steps, MeV


def beam(n):
    M = np.zeros((n, 6))
    M[:, 5] = np.sqrt(KINETIC * (KINETIC + 2.0 * PROTON))
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def absorber_line():
    a = hlv.Absorber(LENGTH, "water")
    a.disable_wentzel_model()
    a.disable_fruehwirth_model()
    a.enable_log_term()
    a.set_cfx_nsteps(STEPS)
    lattice = hlv.Lattice()
    lattice.append(a)
    return lattice


def numpy_absorber(x, xp, y, yp, Pc, rng):
    """The same passage, step by step, on contiguous float64 arrays (slopes in mrad)."""
    dS = LENGTH / STEPS                                   # m
    x_cm = 100.0 * dS
    t = x_cm / WATER["X0"]
    log_t = np.log(100.0 * LENGTH / WATER["X0"])          # the whole thickness, as the absorber
    for _ in range(STEPS):
        E = np.hypot(PROTON, Pc)
        b2 = (Pc / E) ** 2
        theta = 13.6 / (np.sqrt(b2) * Pc) * np.sqrt(t) * (1.0 + 0.038 * (log_t - np.log(b2)))
        xp += 1000.0 * theta * rng.standard_normal(Pc.size)
        yp += 1000.0 * theta * rng.standard_normal(Pc.size)
        g = E / PROTON
        bg2 = (Pc / PROTON) ** 2
        r = ELECTRON / PROTON
        Tmax = 2.0 * ELECTRON * bg2 / (1.0 + 2.0 * g * r + r * r)
        loss = K_BETHE * WATER["Z_A"] * WATER["rho"] / b2 * (0.5 * np.log(2.0 * ELECTRON * bg2 * Tmax / WATER["I"] ** 2) - b2) * x_cm
        spread = np.sqrt(0.1569149656441298 * WATER["Z_A"] * WATER["rho"] * x_cm * g * g * (1.0 - 0.5 * b2))
        E = E - loss - spread * rng.standard_normal(Pc.size)
        Pc[:] = np.sqrt(np.maximum(E * E - PROTON * PROTON, 0.0))
        x += xp * dS
        y += yp * dS
    return x, xp, y, yp, Pc


def median_time(f, repeats):
    """Medians of the wall time and of the process's CPU time."""
    wall, cpu_times = [], []
    for _ in range(repeats):
        t0, c0 = time.perf_counter(), time.process_time()
        f()
        wall.append(time.perf_counter() - t0)
        cpu_times.append(time.process_time() - c0)
    return statistics.median(wall), statistics.median(cpu_times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    model, vector = cpu()
    cores = hlv.cvar.max_number_of_threads
    print(f"CPU: {model}; vector extensions: {' '.join(vector) or 'none listed'}; {cores} hardware threads")
    print(f"load average before: {os.getloadavg()[0]:.1f}")
    steps = n * STEPS
    b = beam(n)
    line = absorber_line()

    rng = np.random.default_rng(1)
    def run_numpy():
        Pc0 = np.full(n, np.sqrt(KINETIC * (KINETIC + 2.0 * PROTON)))
        numpy_absorber(np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n), Pc0, rng)
    t_numpy, cpu_numpy = median_time(run_numpy, repeats)

    times, cpus = {}, {}
    for threads in (1, cores):
        hlv.cvar.number_of_threads = threads
        line.track(beam(1000))   # warm-up
        times[threads], cpus[threads] = median_time(lambda: line.track(b), repeats)
    hlv.cvar.number_of_threads = cores

    ns = lambda t: 1e9 * t / steps
    print(f"{n} protons of {KINETIC:.0f} MeV, {STEPS} steps through {100 * LENGTH:.0f} cm of water; medians of {repeats}")
    print(f"  numpy, one thread      : {ns(t_numpy):8.1f} ns per particle-step (cpu {ns(cpu_numpy):.1f})")
    print(f"  absorber, 1 thread     : {ns(times[1]):8.1f} ns per particle-step (cpu {ns(cpus[1]):.1f}); "
          f"{t_numpy / times[1]:.2f}x numpy (target >= 5)")
    print(f"  absorber, {cores:2d} threads   : {ns(times[cores]):8.1f} ns per particle-step (cpu {ns(cpus[cores]):.1f}); "
          f"speed-up {times[1] / times[cores]:.2f}, efficiency {times[1] / times[cores] / cores:.2f} (target >= 0.8); "
          f"cpu time of all threads over one thread's {cpus[cores] / cpus[1]:.2f}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
