"""Field evaluations per second of the static field maps, and the time of the potentials
computed from field components on a 64^3 mesh.

  * 3-D electric map (potential) and magnetic map (four potentials) of 41 x 41 x 101 nodes;
  * r-z magnetic maps of 101 x 41 nodes, linear and cubic;
  * on-axis magnetic maps of 101 nodes, linear and cubic;
evaluated at the same random points inside the maps through the array form of get_field,
on one thread and on all threads.  The baseline, measured in the same run, is a field-free
ConstantField evaluated at the same points (the cost of the array passes around the
evaluations).  Then set_Ex_Ey_Ez (FFT over the mesh) and set_Bx_By_Bz (FFT over the
mirrored mesh, eight times the nodes) on 64^3 nodes, on one thread and on all threads,
with the ratio of the two thread counts.  Medians of the repeats.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_static_maps.py [points] [repeats]
"""
import os
import statistics
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402

L = 0.1   # m


def maps():
    rng = np.random.default_rng(1)
    c3 = [rng.normal(size=(41, 41, 101)) for _ in range(4)]
    c2 = [rng.normal(size=(101, 41)) for _ in range(2)]
    c1 = rng.normal(size=101)
    g3 = (-0.01, -0.01, 0.0005, 0.0005, L / 100)
    return {
        "3-D electric": hlv.Static_Electric_FieldMap(c3[0], *g3),
        "3-D magnetic": hlv.Static_Magnetic_FieldMap(*c3, *g3),
        "r-z linear": hlv.Static_Magnetic_FieldMap_2d(*c2, 0.00025, L / 100),
        "r-z cubic": hlv.Static_Magnetic_FieldMap_2d_CINT(*c2, 0.00025, L / 100),
        "axis linear": hlv.Static_Magnetic_FieldMap_1d(c1, L / 100),
        "axis cubic": hlv.Static_Magnetic_FieldMap_1d_CINT(c1, L / 100),
    }


def seconds(action, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = np.random.default_rng(2)
    points = (rng.uniform(-7.0, 7.0, n), rng.uniform(-7.0, 7.0, n), rng.uniform(0.0, 1000 * L, n), np.zeros(n))
    elements = maps()
    all_threads = hlv.cvar.max_number_of_threads
    print(f"{n} points, median of {repeats}; evaluations/s on 1 and on {all_threads} threads")
    for threads in (1, all_threads):
        hlv.cvar.number_of_threads = threads
        baseline = seconds(lambda: hlv.ConstantField(L).get_field(*points), repeats)
        print(f"-- {threads} thread(s); baseline (no field) {n / baseline:10.3e}/s")
        for name, e in elements.items():
            t = seconds(lambda: e.get_field(*points), repeats)
            print(f"{name:14s} {n / t:10.3e}/s   {t / baseline:5.2f} x the baseline's time")

    N = 64
    i = np.arange(N) * 0.001
    X, Y, Z = np.meshgrid(i, i, i, indexing="ij")
    F = [np.sin(40 * X) * np.cos(30 * Z), np.cos(50 * Y), np.sin(20 * X + 30 * Y) + Z]
    e = hlv.Static_Electric_FieldMap()
    b = hlv.Static_Magnetic_FieldMap()
    for m in (e, b):
        for s in (m.set_hx, m.set_hy, m.set_hz):
            s(0.001)
    fft = {}
    for threads in (1, all_threads):
        hlv.cvar.number_of_threads = threads
        fft[("E", threads)] = seconds(lambda: e.set_Ex_Ey_Ez(*F), max(1, repeats // 2))
        fft[("B", threads)] = seconds(lambda: b.set_Bx_By_Bz(*F), max(1, repeats // 2))
    print(f"potentials from components on {N}^3 nodes: seconds on 1 / {all_threads} threads (speed-up)")
    for kind, name in (("E", "set_Ex_Ey_Ez"), ("B", "set_Bx_By_Bz")):
        one, many = fft[(kind, 1)], fft[(kind, all_threads)]
        print(f"{name:14s} {one:8.3f} / {many:8.3f}   ({one / many:4.1f}x)")
    hlv.cvar.number_of_threads = all_threads


if __name__ == "__main__":
    main()
