"""Throughput of the numpy <-> MatrixNd conversions of the binding, for phase-space sized
matrices in C and Fortran order.  Works on any build: the round trip is a bunch made from
an (n, 8) matrix (array to MatrixNd) and its 6-column phase space (MatrixNd to array),
against numpy copying the same arrays.  Run with the module on the path:
    PYTHONPATH=build/python /usr/bin/python3 bench/binding_array_conversions.py
Prints rows, layout, seconds per round trip, its GB/s and the ratio to numpy's copies."""
import time

import numpy as np

import Halvetra as hlv


def seconds_per_call(call, repeats):
    call()
    start = time.perf_counter()
    for _ in range(repeats):
        call()
    return (time.perf_counter() - start) / repeats


for rows in (1_000, 100_000, 1_000_000, 4_000_000):
    for layout in ("C", "F"):
        M = np.random.default_rng(1).standard_normal((rows, 8))
        M[:, 5] += 100.0   # Pc
        M = np.asarray(M, order=layout)
        repeats = max(3, 2_000_000 // rows)
        t = seconds_per_call(lambda: hlv.Bunch6d(M).get_phase_space(), repeats)
        t_numpy = seconds_per_call(lambda: (M.copy(order="C"), M[:, :6].copy()), repeats)
        moved = M.nbytes + 6 * 8 * rows   # the argument in, the phase space out
        print("%9d rows  %s order  %10.6f s  %6.2f GB/s  %5.2f x numpy"
              % (rows, layout, t, moved / t / 1e9, t / t_numpy))
