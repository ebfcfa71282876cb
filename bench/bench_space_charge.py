"""Speed of one particle-in-cell space-charge kick, split into its stages.

A relativistic Gaussian bunch (1 nC of electrons at 5 MeV/c) of 10^5 and 10^6
particles is kicked by the free-space engine on 32^3 and 64^3 meshes, on one thread and
on all threads.  Each kick is made on a slightly rescaled bunch, so that the box changes
and the Green's function is filled anew every time, as it is in tracking.  Printed per
case: the median time of the whole kick and of its stages (frame change and deposit,
Green's function and its spectrum, the four convolutions' FFTs, gather), the gather's
cost per particle, the speed-up of all threads over one thread (the baseline measured in
the same run) and the parallel efficiency (speed-up over the thread count), and whether
the forces of all threads are those of one thread, bit for bit.  Targets on 32^3: 10^6
particles in at most 200 ms on one thread, the gather at most 100 ns per particle, a
parallel efficiency of at least 0.75 on all cores; 10^5 particles in at most 20 ms on one
thread.  The CPU and its vector extensions are printed (the kernels' clones are chosen
by them), and the machine's load average before and after: on a shared machine the
all-threads figures are only as good as the cores left free.  A last case puts the 10^5
bunch 10 mm above a cathode mirror, as the photo-injector's first kicks see it: the
images' kernel and convolution are then part of the kick.

To compare two builds in one run, name the other build's python directory: its figures
are printed first, measured by a child process on the same bunches.

The direct sum is timed against a plain compiled pair loop by the C++ program
bench/bench_direct_sum.cpp (built with -DHALVETRA_BUILD_BENCH=ON).  The kernels' clones
follow the processor, and nothing in the library forces another one: what a machine with
AVX2 alone gets from the gather (and the one-thread kick it implies) is printed by the C++
program bench/bench_pic_kick.cpp, which builds the gather's stencil sums for AVX2 and
AVX-512 itself and times them beside the library's own clone.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_space_charge.py [repeats] [other build/python]
"""
import os
import statistics
import subprocess
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpu_info import cpu  # noqa: E402

ELECTRON = 0.51099895
STAGES = ("deposit", "green", "fft", "gather")


def bunch_matrix(n, rng):
    M = np.zeros((n, 9))
    M[:, 0], M[:, 2], M[:, 4] = rng.normal(0, 1.0, n), rng.normal(0, 1.0, n), rng.normal(0, 2.0, n)
    M[:, 1], M[:, 3] = rng.normal(0, 0.005, n), rng.normal(0, 0.005, n)
    M[:, 5] = 5.0 * (1 + 0.001 * rng.normal(0, 1, n))
    M[:, 6], M[:, 7], M[:, 8] = ELECTRON, -1.0, 6.241509074460763e9 / n
    return M


def time_kicks(engine, M, threads, repeats):
    """Median kick and stage times, and the forces of the last kick."""
    hlv.cvar.number_of_threads = threads
    wall, stages = [], {s: [] for s in STAGES}
    for k in range(repeats + 1):
        scaled = M.copy()
        scaled[:, [0, 2, 4]] *= 1.0 + 1e-6 * k   # a new box each kick
        bunch = hlv.Bunch6dT(scaled)
        t0 = time.perf_counter()
        F = engine.compute_force(bunch)
        t1 = time.perf_counter()
        if k == 0:
            continue   # warm-up
        wall.append(t1 - t0)
        for s, v in zip(STAGES, np.ravel(hlv._testing_pic_kick_timings(engine))):
            stages[s].append(v)
    return statistics.median(wall), {s: statistics.median(v) for s, v in stages.items()}, F


def compare_threads(M, mesh, all_threads, repeats, mirror=False):
    """One line per thread count (1 and all), the speed-ups and the bit check."""
    n = len(M)
    hlv.cvar.number_of_threads = all_threads
    engine = hlv.SpaceCharge_PIC_FreeSpace(mesh, mesh, mesh)   # planned for all threads
    if mirror:
        engine.set_mirror(0.0)
    base = None
    for threads in (1, all_threads):
        kick, stages, F = time_kicks(engine, M, threads, repeats)
        line = f"{n:>9} {mesh:>4}^3 {threads:>7} {1e3 * kick:>8.2f} " + " ".join(
            f"{1e3 * stages[s]:>8.2f}" for s in STAGES) + f" {1e9 * stages['gather'] / n:>7.1f}"
        if base is None:
            base = (kick, stages, F)
            print(line, flush=True)
            continue
        speedup = base[0] / kick
        print(line + f" {speedup:>8.2f} {speedup / threads:>6.2f} {str(np.array_equal(F, base[2], equal_nan=True)):>9}",
              flush=True)
        print(" " * 32 + "stage speed-ups: " + ", ".join(
            f"{s} {base[1][s] / stages[s]:.2f}" for s in STAGES if stages[s] > 0))


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if len(sys.argv) > 2:
        print(f"=== the build in {sys.argv[2]}:", flush=True)
        env = dict(os.environ, PYTHONPATH=sys.argv[2])
        subprocess.run([sys.executable, os.path.abspath(__file__), str(repeats)], env=env, check=False)
        print(f"=== this build ({os.path.dirname(hlv.__file__)}):", flush=True)
    model, extensions = cpu()
    print(f"cpu: {model}; vector extensions: {' '.join(extensions)}")
    all_threads = hlv.cvar.max_number_of_threads
    rng = np.random.default_rng(1)
    print(f"threads: 1 and {all_threads}; median of {repeats} kicks; times in ms; "
          f"load average {os.getloadavg()[0]:.2f}")
    header = f"{'particles':>9} {'mesh':>5} {'threads':>7} {'kick':>8} " + " ".join(f"{s:>8}" for s in STAGES)
    print(header + f" {'ns/part':>7} {'speed-up':>8} {'effic.':>6} {'same bits':>9}")
    for n in (10**5, 10**6):
        M = bunch_matrix(n, rng)
        for mesh in (32, 64):
            compare_threads(M, mesh, all_threads, repeats)
    # The photo-injector's kicks near the cathode: the bunch 10 mm above a mirror at z = 0,
    # with the images' kernel and convolution.
    M = bunch_matrix(10**5, rng)
    M[:, 4] += 10.0
    print("the same bunch 10 mm above a cathode mirror (images on):")
    compare_threads(M, 32, all_threads, repeats, mirror=True)
    hlv.cvar.number_of_threads = all_threads
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
