"""Bulk operations on 10^6 particles against fair numpy baselines measured in the same
run: phase-space output against copying six contiguous columns, a bunch from a matrix
against M.copy(), load and save against np.load and np.save, statistics against the
means and the np.einsum covariance of six contiguous columns, the generator against
numpy drawing as many 6-D Gaussians, and a bunch turned into its form in time against
numpy computing the momenta from the slopes.  Each on one thread and on all cores.  Prints times
and ratios; asserts nothing.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_bulk.py [particles] [repeats]
"""
import os
import sys
import tempfile
import time

import numpy as np

import Halvetra as hlv


def best_of(f, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def numpy_statistics(C):
    """Means and covariance of the six columns in C (a list of contiguous arrays)."""
    A = np.stack(C)
    mean = A.mean(axis=1)
    D = A - mean[:, None]
    return mean, np.einsum("in,jn->ij", D, D) / A.shape[1]


def generator():
    g = hlv.Bunch6dT_Generator()
    g.q_total = 0.5                  # nC
    g.ref_ekin = 0.005               # MeV
    g.sig_x = g.sig_y = 0.5          # mm
    g.sig_z = 1.0                    # mm
    g.sig_px = g.sig_py = 1.0        # keV/c
    g.sig_ekin = 0.5                 # keV
    return g


def numpy_momenta(C):
    """What the conversion to time computes per particle: the momentum from the slopes."""
    xp, yp, Pc = C[1], C[3], C[5]
    f = Pc / np.sqrt(xp * xp + yp * yp + 1e6)
    return xp * f, yp * f, 1000.0 * f


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cores = hlv.cvar.max_number_of_threads
    rng = np.random.default_rng(0)
    M = np.column_stack([rng.normal(size=(n, 5)), 100 + rng.normal(size=n),
                         np.full(n, 0.511), np.full(n, -1.0)])
    columns = [np.ascontiguousarray(M[:, j]) for j in range(6)]
    b = hlv.Bunch6d(M)
    g = generator()
    folder = tempfile.mkdtemp()
    npy, dat = os.path.join(folder, "m.npy"), os.path.join(folder, "b.dat")
    np.save(npy, M)
    b.save(dat)
    loaded = hlv.Bunch6d()

    cases = [
        ("get_phase_space() / 6 column copies", b.get_phase_space,
         lambda: [c.copy() for c in columns]),
        ("Bunch6d(M) / M.copy()", lambda: hlv.Bunch6d(M), M.copy),
        ("load / np.load", lambda: loaded.load(dat), lambda: np.load(npy)),
        ("save / np.save", lambda: b.save(dat), lambda: np.save(npy, M)),
        ("get_info() / means + einsum cov", b.get_info, lambda: numpy_statistics(columns)),
        ("Bunch6dT(generator) / 6-D normals", lambda: hlv.Bunch6dT(g, n),
         lambda: rng.standard_normal((n, 6))),
        ("Bunch6dT(Bunch6d) / numpy momenta", lambda: hlv.Bunch6dT(b), lambda: numpy_momenta(columns)),
    ]
    print(f"{n} particles, best of {repeats}, {cores} cores")
    print(f"{'operation / baseline':<38} {'numpy':>9} {'1 thread':>9} {f'{cores} threads':>10}"
          f" {'1/numpy':>8} {'all/numpy':>9} {'1/all':>6}")
    for name, ours, numpy_op in cases:
        t_numpy = best_of(numpy_op, repeats)
        hlv.cvar.number_of_threads = 1
        t_one = best_of(ours, repeats)
        hlv.cvar.number_of_threads = cores
        t_all = best_of(ours, repeats)
        print(f"{name:<38} {t_numpy * 1e3:7.1f}ms {t_one * 1e3:7.1f}ms {t_all * 1e3:8.1f}ms"
              f" {t_one / t_numpy:8.2f} {t_all / t_numpy:9.2f} {t_one / t_all:6.2f}")
    print("1/numpy, all/numpy: time of one thread / all threads over numpy's (lower is"
          " faster); 1/all: speed-up of all threads over one")
    for f in (npy, dat):
        os.remove(f)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
