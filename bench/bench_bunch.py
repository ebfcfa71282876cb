"""Times Bunch6d.drift, kick and apply_force on 10^6 particles, with one thread and with
all threads, next to the same operations written with numpy on six contiguous columns
x, xp, y, yp, t, Pc (numpy's fastest layout for column arithmetic), and prints the ratios.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_bunch.py [N] [repeats]
"""
import os
import sys
import time

import numpy as np

import Halvetra as hlv

MASS = 938.27208816
L = 0.01            # drift and kick length [m]
L_MM = 10.0         # apply_force takes its length in mm


def phase_space(n, rng):
    A = np.empty((n, 6))
    A[:, 0] = rng.normal(0, 1, n)
    A[:, 1] = rng.normal(0, 1, n)
    A[:, 2] = rng.normal(0, 1, n)
    A[:, 3] = rng.normal(0, 1, n)
    A[:, 4] = rng.normal(0, 10, n)
    A[:, 5] = 1000 * (1 + rng.normal(0, 1e-3, n))
    return A


def bunch_from(A, n):
    """A bunch of n particles repeating the first rows of A (filled through views)."""
    seed = 1000
    b = hlv.Bunch6d(seed)
    for p, row in zip(b, A[:seed]):
        p.x, p.xp, p.y, p.yp, p.t, p.Pc = (float(v) for v in row)
        p.mass, p.Q, p.N = MASS, 1.0, 1.0
    while len(b) < n:
        b.append(b)
    b.resize(n)
    return b


# The same operations on the columns C = [x, xp, y, yp, t, Pc], without lifetimes and
# lost markers.
def np_drift(C, dS):
    x, xp, y, yp, t, P = C
    D = np.sqrt(1e6 + xp * xp + yp * yp)
    E = np.sqrt(MASS * MASS + P * P)
    x += xp * dS
    y += yp * dS
    t += D * dS * E / np.abs(P)


def np_force_step(C, F, dS, move):
    x, xp, y, yp, t, P = C
    Fx, Fy, Fz = F
    D = np.sqrt(1e6 + xp * xp + yp * yp)
    E = np.sqrt(MASS * MASS + P * P)
    k = P / D
    Px, Py, Pz = xp * k, yp * k, 1000 * k
    bx, by, bz = Px / E, Py / E, Pz / E
    W = bx * Fx + by * Fy + bz * Fz
    Lmm = 1000 * dS
    Acc = 0.5 * (Fz - bz * W) / (1000 * E)
    tau = 2 * Lmm / (bz + np.sqrt(bz * bz + 4 * Acc * Lmm))
    if move:
        tau2 = tau * tau
        x += xp * dS + 0.5 * (Fx - bx * W) / (1000 * E) * tau2
        y += yp * dS + 0.5 * (Fy - by * W) / (1000 * E) * tau2
        t += tau
    Px += Fx * tau / 1000
    Py += Fy * tau / 1000
    Pz += Fz * tau / 1000
    xp[:] = 1000 * Px / Pz
    yp[:] = 1000 * Py / Pz
    P[:] = np.sqrt(Px * Px + Py * Py + Pz * Pz)


def best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    cores = hlv.cvar.max_number_of_threads
    rng = np.random.default_rng(1)
    A = phase_space(n, rng)
    F = rng.normal(0, 1, (n, 3))
    b = bunch_from(A, n)
    C = [np.ascontiguousarray(A[:, j]) for j in range(6)]
    Fc = [np.ascontiguousarray(F[:, j]) for j in range(3)]

    operations = [
        ("drift", lambda: b.drift(L), lambda: np_drift(C, L)),
        ("kick", lambda: b.kick(F, L), lambda: np_force_step(C, Fc, L, move=False)),
        ("apply_force", lambda: b.apply_force(F, L_MM), lambda: np_force_step(C, Fc, L, move=True)),
    ]
    print(f"{n} particles, best of {repeats}, {cores} cores")
    print(f"{'operation':<12} {'numpy':>9} {'1 thread':>9} {f'{cores} threads':>10}"
          f" {'numpy/1':>8} {'1/all':>6} {'target 1/all':>12}")
    for name, bunch_op, numpy_op in operations:
        t_numpy = best_time(numpy_op, repeats)
        hlv.cvar.number_of_threads = 1
        t_one = best_time(bunch_op, repeats)
        hlv.cvar.number_of_threads = cores
        t_all = best_time(bunch_op, repeats)
        print(f"{name:<12} {t_numpy * 1e3:7.1f}ms {t_one * 1e3:7.1f}ms {t_all * 1e3:8.1f}ms"
              f" {t_numpy / t_one:8.2f} {t_one / t_all:6.2f} {0.7 * cores:12.1f}")
    print("numpy/1: how many times faster one thread is than numpy (target >= 1);"
          " 1/all: speed-up of all threads over one")
    small_loops(cores)


def os_threads():
    return len(os.listdir("/proc/self/task"))


def small_loops(cores):
    """Where handing a loop to the pool is most of the work: a drift of 10^3 particles,
    called many times, on one thread and on all; and the process's thread count across
    statistics calls, which split a loop three ways."""
    rng = np.random.default_rng(2)
    b = bunch_from(phase_space(1000, rng), 1000)
    calls = 20000
    for threads in (1, cores):
        hlv.cvar.number_of_threads = threads
        t = best_time(lambda: [b.drift(L) for _ in range(calls)], 5) / calls
        print(f"drift of 1000 particles, {threads} thread(s): {t * 1e6:6.2f} us per call")
    hlv.cvar.number_of_threads = cores
    before = os_threads()
    for _ in range(200):
        b.get_info()
    print(f"threads of the process before and after 200 get_info calls: {before}, {os_threads()}")


if __name__ == "__main__":
    main()
