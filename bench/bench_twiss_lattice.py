"""Reading and building a Lattice from a Twiss table of several hundred rows, set against
building the same elements one by one from Python in the same run.

The table is a transfer line of FODO cells (focusing quadrupole, drift, sector bend with
edges, drift, sextupole, monitor, defocusing quadrupole, drift, rectangular bend, corrector,
drift, marker: 12 rows a cell) with the columns a Twiss run writes (optics included), so
each row holds about 30 cells.  Figures: seconds per table (median of the repeats), rows
per second, and the ratio to the Python-built baseline.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_twiss_lattice.py [cells] [repeats]
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402

P_OVER_Q = 2000.0   # MeV/c per e
COLUMNS = ["NAME", "KEYWORD", "S", "L", "ANGLE", "K1L", "K2L", "E1", "E2", "HGAP", "FINT", "HKICK", "VKICK", "TILT",
           "BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY", "DX", "DPX", "DY", "DPY", "X", "PX", "Y", "PY", "VOLT",
           "LAG"]
# KEYWORD, L, ANGLE, K1L, K2L, E1, E2
CELL = [("QUADRUPOLE", 0.5, 0, 0.4, 0, 0, 0), ("DRIFT", 0.3, 0, 0, 0, 0, 0), ("SBEND", 2.0, 0.05, 0, 0, 0.01, 0.02),
        ("DRIFT", 0.3, 0, 0, 0, 0, 0), ("SEXTUPOLE", 0.2, 0, 0, 0.3, 0, 0), ("MONITOR", 0.0, 0, 0, 0, 0, 0),
        ("QUADRUPOLE", 0.5, 0, -0.4, 0, 0, 0), ("DRIFT", 0.3, 0, 0, 0, 0, 0),
        ("RBEND", 2.0, 0.05, 0, 0, 0.025, 0.025), ("HKICKER", 0.1, 0, 0, 0, 0, 0), ("DRIFT", 0.3, 0, 0, 0, 0, 0),
        ("MARKER", 0.0, 0, 0, 0, 0, 0)]


def write_table(path, cells):
    with open(path, "w") as f:
        f.write('@ NAME %05s "TWISS"\n@ CHARGE %le 1\n@ PC %le 2\n')
        f.write("* " + " ".join(COLUMNS) + "\n$ " + " ".join("%s" if c in ("NAME", "KEYWORD") else "%le"
                                                            for c in COLUMNS) + "\n")
        s = 0.0
        for c in range(cells):
            for i, (keyword, L, angle, k1l, k2l, e1, e2) in enumerate(CELL):
                s += L
                values = [s, L, angle, k1l, k2l, e1, e2, 0.02, 0.5, 0, 0, 0] + [1.2345678901234e-1] * 16
                f.write(f'"E{c}_{i}" "{keyword}" ' + " ".join(f"{v:.15e}" for v in values) + "\n")


def by_hand(cells):
    lattice = hlv.Lattice()
    for c in range(cells):
        for i, (keyword, L, angle, k1l, k2l, e1, e2) in enumerate(CELL):
            if keyword == "QUADRUPOLE":
                e = hlv.Quadrupole(L, k1l * P_OVER_Q)
            elif keyword in ("SBEND", "RBEND"):
                e = hlv.SBend(L, angle, P_OVER_Q, e1, e2)
            elif keyword == "SEXTUPOLE":
                e = hlv.Multipole(L, P_OVER_Q, np.array([0, 0, k2l], dtype=complex))
            elif keyword == "HKICKER":
                e = hlv.Corrector(L)
            elif keyword == "MONITOR":
                e = hlv.Bpm(L)
            else:
                e = hlv.Drift(L)
            e.set_name(f"E{c}_{i}")
            lattice.append(e)
    return lattice


def median_seconds(f, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    cells = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    rows = cells * len(CELL)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "line.tfs")
        write_table(path, cells)
        assert hlv.Lattice(path).size() == rows
        from_table = median_seconds(lambda: hlv.Lattice(path), repeats)
        baseline = median_seconds(lambda: by_hand(cells), repeats)
    print(f"{rows} rows of {len(COLUMNS)} cells")
    print(f"Lattice(table):         {from_table:.4f} s  ({rows / from_table:,.0f} rows/s)")
    print(f"built by hand (Python): {baseline:.4f} s  ({rows / baseline:,.0f} elements/s)")
    print(f"ratio table / by hand:  {from_table / baseline:.2f}")


if __name__ == "__main__":
    main()
