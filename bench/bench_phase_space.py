"""Bunch statistics and phase-space output on 10^6 particles, against numpy computing the
means and the covariance (np.einsum, no BLAS) of the same six contiguous columns.  Prints
the times and their ratios; asserts nothing.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_phase_space.py [particles]
"""
import sys
import time

import numpy as np

import Halvetra as hlv


def best_of(f, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def covariance(columns):
    A = np.stack(columns)
    D = A - A.mean(axis=1)[:, None]
    return np.einsum("in,jn->ij", D, D) / A.shape[1]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(0)
    M = np.column_stack([rng.normal(size=(n, 5)), 100 + rng.normal(size=n),
                         np.full(n, 0.511), np.full(n, -1.0)])
    b = hlv.Bunch6d(M)
    bt = hlv.Bunch6dT(b)
    ps = b.get_phase_space()
    pst = bt.get_phase_space()

    columns = [np.ascontiguousarray(c) for c in ps.T]
    columns_T = [np.ascontiguousarray(c) for c in pst.T]
    t_numpy = best_of(lambda: covariance(columns))
    t_numpy_T = best_of(lambda: covariance(columns_T))
    rows = [
        ("Bunch6d.get_info()", best_of(b.get_info), t_numpy),
        ("Bunch6d.get_phase_space()", best_of(b.get_phase_space), t_numpy),
        ("Bunch6d.get_phase_space(%deg@750 %pt %X)",
         best_of(lambda: b.get_phase_space("%deg@750 %pt %X")), t_numpy),
        ("Bunch6dT.get_info()", best_of(bt.get_info), t_numpy_T),
        ("Bunch6dT.get_phase_space()", best_of(bt.get_phase_space), t_numpy_T),
    ]
    print(f"{n} particles; numpy means + einsum covariance of the 6 columns: "
          f"{t_numpy * 1e3:.1f} ms")
    for name, t, ref in rows:
        print(f"  {name:42s} {t * 1e3:8.1f} ms   {t / ref:6.2f} x numpy")


if __name__ == "__main__":
    main()
