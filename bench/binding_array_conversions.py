"""Throughput of the numpy <-> MatrixNd conversions of the binding, for phase-space sized
matrices in C and Fortran order.  Run with the module on the path:
    PYTHONPATH=build/python /usr/bin/python3 bench/binding_array_conversions.py
Prints rows, layout, seconds per round trip and GB/s of the two conversions (the helper
also copies the matrix once in between, on one thread)."""
import time

import numpy as np

import _Halvetra as flat


def seconds_per_call(call, array, repeats):
    call(array)
    start = time.perf_counter()
    for _ in range(repeats):
        call(array)
    return (time.perf_counter() - start) / repeats


for rows in (1_000, 100_000, 1_000_000, 4_000_000):
    for layout in ("C", "F"):
        array = np.asarray(np.random.default_rng(1).standard_normal((rows, 6)), order=layout)
        t = seconds_per_call(flat._testing_matrix, array, max(3, 2_000_000 // rows))
        copied = 2 * array.nbytes  # the argument copy and the result copy
        print("%9d rows  %s order  %10.6f s  %6.2f GB/s" % (rows, layout, t, copied / t / 1e9))
