"""Speed of electron cooling: the cooling-force tables and the cooler's particle steps.

Printed: the processor and its vector extensions; the tables' sizes and what they cost
(three tables of 80 x 160 entries: the two magnetized ones averaged over 10^5 electron
velocities, 2.56e9 kernel evaluations in one pass for both, the unmagnetized one a
one-dimensional integral of some 320 nodes per entry, 4e6 evaluations); the time to build
the three tables of a pair of electron velocity spreads on all threads and on one thread
(the baseline, measured in the same run), with the speed-up, the parallel efficiency and
the magnetized kernel evaluations per second (target: at most 5 s on all cores); the time a second cooler with the same spreads takes to find its
tables in the process-wide cache, against a build; the particle steps per second of
a tracking run through a cooler (10^5 protons, 10 steps, tables already built) on all
threads against one thread; and, on all threads, those through the cooler of
examples/electron_cooling.py (0.075 T), for the example's bunch at its start (soft
friction: one push per step), for a cooled one (0.02 mrad, 1e-6: the transverse friction
stiff, its steps cut into parts) and for the start bunch with electrons at T_l = 1e-6 eV
(stiff along the beam too).  Each figure is the median of the repeats; every table
build uses spreads of its own, so that nothing comes from the cache.  The load average
is printed before and after: on a shared machine the all-threads figures are only as good
as the cores left free.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_cooling.py [repeats]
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

ROWS, COLUMNS, SAMPLES = 80, 160, 100000
EVALUATIONS = 2 * ROWS * COLUMNS * SAMPLES   # the magnetized pair; the unmagnetized table adds 0.2 %
PROTON = 938.27208816


class Quiet:
    """Swallows the library's info lines (file descriptor 1) while timing."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        self.null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(self.null, 1)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.null)
        os.close(self.saved)


SPREAD_COUNTER = [0]


def new_cooler():
    """A cooler whose spreads no other cooler of this run has."""
    SPREAD_COUNTER[0] += 1
    c = hlv.ElectronCooler(1.0, 0.01, 0.01, 1e15, 0.1)
    c.set_temperature(0.04 * (1 + 1e-6 * SPREAD_COUNTER[0]), 1.7e-4)
    return c


def timed(action):
    t0 = time.perf_counter()
    with Quiet():
        action()
    return time.perf_counter() - t0


def median_time(make, action, repeats):
    return statistics.median(timed(lambda obj=make(): action(obj)) for _ in range(repeats))


def with_threads(n, f):
    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = n
    try:
        return f()
    finally:
        hlv.cvar.number_of_threads = saved


def example_cooler_steps(repeats, n):
    """Particle steps per second through the example's cooler, soft and stiff."""
    beta = 0.1
    P = PROTON * beta / math.sqrt(1 - beta ** 2)
    density = 0.5 / (1.602176634e-19 * beta * 299792458.0 * math.pi * 0.014 ** 2)
    rng = np.random.default_rng(53)

    def bunch(angle, spread):
        M = np.zeros((n, 6))
        M[:, 0], M[:, 2] = rng.normal(0, 2.0, n), rng.normal(0, 2.0, n)
        M[:, 1], M[:, 3] = rng.normal(0, angle, n), rng.normal(0, angle, n)
        M[:, 5] = P * (1 + spread * rng.standard_normal(n))
        return hlv.Bunch6d(PROTON, 1e8, 1.0, M)

    for name, T_l, b in [("start", 1.7e-4, bunch(0.5, 3e-4)), ("cooled", 1.7e-4, bunch(0.02, 1e-6)),
                         ("start, T_l 1e-6 eV", 1e-6, bunch(0.5, 3e-4))]:
        cooler = hlv.ElectronCooler(2.5, 0.014, 0.014, density, beta)
        cooler.set_static_Bfield(0.0, 0.0, 0.075)
        cooler.set_temperature(0.04, T_l)
        cooler.set_nsteps(10)
        with Quiet():
            cooler.compute_cooling_force()
        lattice = hlv.Lattice()
        lattice.append(cooler)
        t = statistics.median(timed(lambda: lattice.track(b)) for _ in range(repeats))
        print(f"example's cooler, {name} bunch, all threads: {n * 10 / t:.3g} particle-steps/s")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    model, extensions = cpu()
    all_threads = hlv.cvar.max_number_of_threads
    print(f"CPU: {model}; vector extensions: {' '.join(extensions)}; {all_threads} threads")
    print(f"load average before: {os.getloadavg()}")

    print(f"tables: 3 x {ROWS} x {COLUMNS} entries; magnetized pair {EVALUATIONS:.3g} kernel evaluations "
          f"({SAMPLES} electrons per entry), unmagnetized {ROWS * COLUMNS} integrals of about 320 nodes")
    build = lambda c: c.compute_cooling_force()
    t_all = with_threads(all_threads, lambda: median_time(new_cooler, build, repeats))
    t_one = with_threads(1, lambda: median_time(new_cooler, build, max(1, repeats // 2)))
    print(f"tables, all threads: {t_all:.2f} s ({EVALUATIONS / t_all:.3g} evaluations/s; target <= 5 s)")
    print(f"tables, one thread:  {t_one:.2f} s ({EVALUATIONS / t_one:.3g} evaluations/s)")
    print(f"  speed-up {t_one / t_all:.2f}, parallel efficiency {t_one / t_all / all_threads:.2f}")

    first = new_cooler()
    t_build = timed(lambda: first.compute_cooling_force())
    twin = hlv.ElectronCooler(2.0, 0.02, 0.02, 1e14, 0.1)
    twin.set_temperature(0.04 * (1 + 1e-6 * SPREAD_COUNTER[0]), 1.7e-4)
    t_cached = statistics.median(timed(lambda: twin.compute_cooling_force()) for _ in range(5))
    print(f"second cooler, same spreads: {t_cached * 1e6:.1f} us against a build of {t_build:.2f} s "
          f"(ratio {t_build / t_cached:.3g})")

    cooler = hlv.ElectronCooler(1.0, 0.01, 0.01, 1e15, 0.1)
    cooler.set_nsteps(10)
    with Quiet():
        cooler.compute_cooling_force()
    lattice = hlv.Lattice()
    lattice.append(cooler)
    rng = np.random.default_rng(1)
    n = 100000
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2] = rng.normal(0, 2, n), rng.normal(0, 2, n)
    M[:, 1], M[:, 3] = rng.normal(0, 0.5, n), rng.normal(0, 0.5, n)
    M[:, 5] = PROTON * 0.1 / math.sqrt(0.99) * (1 + 1e-3 * rng.standard_normal(n))
    bunch = hlv.Bunch6d(PROTON, 1e8, 1.0, M)
    track = lambda: statistics.median(timed(lambda: lattice.track(bunch)) for _ in range(repeats))
    s_all = with_threads(all_threads, track)
    s_one = with_threads(1, track)
    steps = n * 10
    print(f"cooler steps, all threads: {steps / s_all:.3g} particle-steps/s; one thread: {steps / s_one:.3g}; "
          f"speed-up {s_one / s_all:.2f}")
    example_cooler_steps(repeats, n)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
