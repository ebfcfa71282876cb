"""Run by test_wakefields.py in a subprocess: a long computation of a wake or of beam
loading, which the parent interrupts by SIGINT once this script has said "started".
Prints what the script saw; the parent bounds the whole by a time-out, so a computation
that goes on to its end fails there.  Each computation takes a minute or more on two
threads, so the signal always finds it running."""
import math
import sys

import numpy as np

import Halvetra as hlv

ELECTRON = 0.51099895


def train_through_a_wake():
    """6000 bunches of 200 electrons through one kick of a tabulated wake that reaches the
    whole train: each particle feels the centroid of every bunch ahead, 10^10 wakes."""
    rng = np.random.default_rng(1)
    M = np.zeros((200, 6))
    M[:, 0], M[:, 4], M[:, 5] = rng.normal(0.0, 0.1, 200), rng.normal(0.0, 1.0, 200), 1000.0
    drift = hlv.Drift(1.0)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(hlv.Wakefield_1d(np.linspace(-1.0, 0.0, 5000), np.linspace(1.0, 0.0, 5000), 0.2))
    line = hlv.Lattice()
    line.append(drift)
    train = hlv.Beam(6000, hlv.Bunch6d(ELECTRON, 1e10, -1.0, M), 100.0)
    return lambda: line.track(train)


def travelling_wave_tables():
    """The short-range wake of 2000 cells of a structure with Q = 10^5 and vg = 0.001 c:
    the field of one charge stepped over 2.4 10^6 steps of 10^4 mesh points."""
    Q, RQ, vg = np.array([1e5]), np.array([5000.0]), np.array([0.001])
    return lambda: hlv.BeamLoading(2000, 3e9, 2 * math.pi / 3, Q, RQ, vg)


def standing_wave_tables():
    """The transit-time tables of a two-cell 500 MHz cavity: 36162 test particles through
    cells of 300 mm, slow ones in tens of thousands of steps."""
    cavity = hlv.SW_Structure(2e7, 5e8, 299792458.0 / (2 * 5e8), 2.0)
    cavity.set_t0(0.0)
    return lambda: hlv.BeamLoadingSW(cavity, 1e4, 5000.0, 2.0, ELECTRON, -1.0, 0.5)


def main(form):
    hlv.cvar.number_of_threads = 2
    long_call = {"train": train_through_a_wake, "travelling wave": travelling_wave_tables,
                 "standing wave": standing_wave_tables}[form]()
    print("started", flush=True)
    try:
        long_call()
        print("not interrupted")
        return
    except KeyboardInterrupt:
        print("KeyboardInterrupt")


if __name__ == "__main__":
    main(sys.argv[1])
