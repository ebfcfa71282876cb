"""Run by test_interrupted_builds.py in a subprocess: a long computation made while the
interpreter is held, which the parent interrupts by SIGINT once this script has said
"ready".  Prints what the script saw; the parent bounds the whole by a time-out, so a
computation that goes on to its end fails there."""
import sys

import numpy as np

import Halvetra as hlv


def pillbox():
    """A cavity given 60 x 60 modes: its field table takes about a minute to fill."""
    cavity = hlv.Pillbox_Cavity(np.array([[1e6, 2e5]]), 1.3e9, 0.115, 1)
    cavity.set_t0(0.0)
    state = lambda: (cavity.get_coefficients().tolist(), cavity.get_field(1.0, 2.0, 30.0, 0.0)[0].tolist())
    return cavity, lambda: cavity.set_coefficients(np.full((60, 60), 1e5)), state


def static_map():
    """A map of 50^3 nodes whose potentials are summed over the faces of its box: 6 50^5
    terms, some forty seconds."""
    small = np.full((4, 4, 4), 0.1)
    m = hlv.Static_Magnetic_FieldMap(small, small, small, 0, 0, 0.001, 0.001, 0.001, -1, 0)
    big = np.full((50, 50, 50), 0.1)
    state = lambda: (m.get_nx(), m.get_Ax().tolist(), m.get_field(1.0, 1.0, 1.0, 0.0)[1].tolist())
    return m, lambda: m.set_Bx_By_Bz(big, big, big, 0), state


def gaussian_bunch_t(n, Pz=10.0):
    rng = np.random.default_rng(1)
    M = np.zeros((n, 9))
    M[:, [0, 2, 4]] = rng.normal(0.0, 1.0, (n, 3))
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = Pz, 0.51099895, -1.0, 1e4
    return hlv.Bunch6dT(M)


def frozen_field():
    """A frozen field of 96^3 nodes in 200 velocity slices: a kernel and four convolutions
    per slice, some minutes."""
    bunch = gaussian_bunch_t(4000, np.linspace(5.0, 50.0, 4000))
    state = lambda: bunch.get_phase_space("%X %Pz").tolist()
    return None, lambda: hlv.SpaceCharge_Field(bunch, 96, 96, 96, 200), state


def large_frozen_field():
    """A frozen field of 192^3 nodes in three slices: its meshes, some 2 GB, are cleared and
    filled in the build's first seconds.  The state holds a small field built before, its
    field once more, and a field built again afterwards: the build left nothing behind."""
    bunch = gaussian_bunch_t(4000, np.linspace(5.0, 50.0, 4000))
    x = np.linspace(-2.0, 2.0, 7)
    small = lambda: hlv.SpaceCharge_Field(bunch, 16, 16, 16, 2)
    values = lambda f: [np.asarray(a).tolist() for a in f.get_field(x, -x, x / 2, np.zeros(7))]
    before = small()
    state = lambda: (bunch.get_phase_space("%X %Pz").tolist(), values(before), values(small()))
    return None, lambda: hlv.SpaceCharge_Field(bunch, 192, 192, 192, 3), state


def direct_sum():
    """A direct-sum kick of 3 10^5 particles: 4.5 10^10 pairs."""
    engine, bunch = hlv.SpaceCharge_P2P(), gaussian_bunch_t(300000)
    engine.set_Dmin(0.002)
    state = lambda: (engine.get_Dmin(), bunch.get_phase_space("%X %Pz")[::1000].tolist())
    return engine, lambda: engine.compute_force(bunch), state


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
    train = hlv.Beam(6000, hlv.Bunch6d(0.51099895, 1e10, -1.0, M), 100.0)
    state = lambda: train[5999].get_phase_space("%x %t %P").tolist()
    return line, lambda: line.track(train), state


def travelling_wave_tables():
    """The short-range wake of a structure of 2000 cells with Q = 10^5 and vg = 0.001 c: the
    field of one charge stepped over 2.4 10^6 steps of 10^4 mesh points."""
    Q, RQ, vg = np.array([1e5]), np.array([5000.0]), np.array([0.001])
    return None, lambda: hlv.BeamLoading(2000, 3e9, 2 * np.pi / 3, Q, RQ, vg), lambda: None


def standing_wave_tables():
    """The transit-time tables of a two-cell 500 MHz cavity: 36162 test particles through
    cells of 300 mm, the slow ones in tens of thousands of steps."""
    cavity = hlv.SW_Structure(2e7, 5e8, 299792458.0 / (2 * 5e8), 2.0)
    cavity.set_t0(0.0)
    state = lambda: (cavity.get_t0(), len(cavity.get_collective_effects()))
    return cavity, lambda: hlv.BeamLoadingSW(cavity, 1e4, 5000.0, 2.0, 0.51099895, -1.0, 0.5), state


def main(form):
    element, long_call, state = {"pillbox": pillbox, "static map": static_map, "frozen field": frozen_field,
                                 "direct sum": direct_sum, "large frozen field": large_frozen_field,
                                 "wake train": train_through_a_wake, "travelling-wave loading": travelling_wave_tables,
                                 "standing-wave loading": standing_wave_tables}[form]()
    before = state()
    print("ready", flush=True)
    try:
        long_call()
        print("not interrupted")
        return
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    print("as it was:", state() == before)


if __name__ == "__main__":
    main(sys.argv[1])
