"""Speed of synchrotron radiation and of intra-beam scattering.

Radiation: 10^6 electrons of 1 GeV in a dipole of 1 T (an element of 1 m carrying the
effect), one effect step of 1 cm, deterministic and stochastic (some 0.02 photons per
electron and step, drawn from the spectrum), on one thread and on all threads.  Each
chunk of the thread pool locks the owner once and reads its field without a lock per
particle.  Printed: ns per particle and step of the effect's compute_force into a force
matrix kept from call to call (as tracking keeps it), its ratio to Bunch6d.drift(+-1.0) of the same bunch measured
in the same run (the baseline), and the speed-up of all threads over one.

Intra-beam scattering: 10^5 protons in a box with a thermal spread, on a 16^3 grid, some
ten resolved collisions per particle and kick.  Printed: the time per kick split into the
serial binning (frame change, box, deposit) and the parallel collisions, on one and on
all threads, and the parallel efficiency of the collisions (speed-up over threads;
target at least 0.7).  The machine's load average is printed: on a shared machine the
all-threads figures are only as good as the cores left free.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_radiation.py [repeats]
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

ELECTRON = 0.51099895
PROTON = 938.27208816


def median(f, repeats):
    times = []
    for _ in range(repeats + 1):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return statistics.median(times[1:])   # the first is a warm-up


def electrons(n, rng):
    M = np.zeros((n, 10))
    M[:, 0], M[:, 2] = rng.normal(0, 1.0, n), rng.normal(0, 1.0, n)
    M[:, 1], M[:, 3] = rng.normal(0, 0.1, n), rng.normal(0, 0.1, n)
    M[:, 5] = 1000.0 * (1 + 1e-3 * rng.normal(0, 1, n))
    M[:, 6:9] = [ELECTRON, -1.0, 1.0]
    M[:, 9] = np.arange(1, n + 1)
    return hlv.Bunch6d(M)


def radiation(repeats, all_threads, rng):
    n = 10 ** 6
    bunch = electrons(n, rng)
    print(f"\nradiation: {n} electrons of 1 GeV in 1 T, one step of 10 mm; ns per particle and step")
    print(f"{'mode':>13} {'threads':>7} {'ns':>8} {'/drift':>7} {'speed-up':>8}")
    for stochastic in (False, True):
        dipole = hlv.ConstantField(1.0)
        dipole.set_static_Bfield(0, 1.0, 0)
        dipole.add_collective_effect(hlv.IncoherentSynchrotronRadiation(stochastic))
        effect = dipole.get_collective_effects()[0]
        one = None
        for threads in (1, all_threads):
            hlv.cvar.number_of_threads = threads
            kick = hlv._testing_effect_seconds(effect, bunch, 500.0, 10.0, repeats)
            sign = [1.0]

            def drift():   # back and forth: the bunch stays where the kicks saw it
                bunch.drift(sign[0])
                sign[0] = -sign[0]
            drift = median(drift, repeats)
            one = one or kick
            mode = "stochastic" if stochastic else "deterministic"
            print(f"{mode:>13} {threads:>7} {1e9 * kick / n:>8.1f} {kick / drift:>7.2f} {one / kick:>8.2f}")


def gas(n, rng):
    M = np.zeros((n, 10))
    M[:, [0, 2, 4]] = rng.uniform(0, 0.01, (n, 3))   # mm
    M[:, [1, 3, 5]] = rng.normal(0, 0.03, (n, 3))    # MeV/c
    M[:, 6:9] = [PROTON, 1.0, 1e6]
    M[:, 9] = np.arange(1, n + 1)
    return hlv.Bunch6dT(M)


def scattering(repeats, all_threads, rng):
    n = 10 ** 5
    bunch = gas(n, rng)
    effect = hlv.IntraBeamScattering(16, 16, 16, -1)
    print(f"\nintra-beam scattering: {n} protons, 16^3 grid, one kick; ms")
    print(f"{'threads':>7} {'kick':>8} {'binning':>8} {'collide':>8} {'speed-up':>8} {'effic.':>6}")
    one = None
    for threads in (1, all_threads):
        hlv.cvar.number_of_threads = threads
        walls, binning, collisions = [], [], []
        for _ in range(repeats + 1):
            t0 = time.perf_counter()
            hlv.CollectiveEffect.compute_force(effect, bunch, 4e-6)
            walls.append(time.perf_counter() - t0)
            b, c = np.ravel(hlv._testing_ibs_timings(effect))
            binning.append(b)
            collisions.append(c)
        wall, b, c = (statistics.median(v[1:]) for v in (walls, binning, collisions))
        one = one or c
        print(f"{threads:>7} {1e3 * wall:>8.2f} {1e3 * b:>8.2f} {1e3 * c:>8.2f} {one / c:>8.2f} "
              f"{one / c / threads:>6.2f}")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    all_threads = hlv.cvar.max_number_of_threads
    model, vector = cpu()
    print(f"CPU: {model}; vector extensions: {' '.join(vector) or 'none'}")
    print(f"threads: 1 and {all_threads}; median of {repeats} calls; load average {os.getloadavg()[0]:.2f}")
    rng = np.random.default_rng(1)
    radiation(repeats, all_threads, rng)
    scattering(repeats, all_threads, rng)
    hlv.cvar.number_of_threads = all_threads
    print(f"\nload average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
