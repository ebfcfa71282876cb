"""A script's effect acts alike along S in a lattice and in time in a volume: the same
momentum from the same force, and the same error for forces of the wrong shape."""
import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816
BETA = 0.8
P = PROTON * BETA / np.sqrt(1.0 - BETA ** 2)
F = 0.1   # MeV/m along x


class Push(hlv.UserEffect):
    def __init__(self, rows=None):
        super().__init__()
        self.rows = rows

    def compute_force(self, bunch, *args):
        n = bunch.size() if self.rows is None else self.rows
        return np.tile([F, 0.0, 0.0], (n, 1))


def drift_with(effect):
    d = hlv.Drift(1.0)
    d.add_collective_effect(effect)
    return d


def track_in_lattice(effect, kicks):
    d = drift_with(effect)
    d.set_cfx_nsteps(kicks)
    lattice = hlv.Lattice()
    lattice.append(d)
    out = lattice.track(hlv.Bunch6d(PROTON, 1.0, 1.0, np.array([[0.0, 0, 0, 0, 0, P]])))
    return out.get_phase_space("%Px")[0, 0]


def track_in_volume(effect, dt_mm):
    v = hlv.Volume()
    v.add(drift_with(effect), 0, 0, 0)
    v.dt_mm = v.cfx_dt_mm = dt_mm
    out = v.track(hlv.Bunch6dT(PROTON, 1.0, 1.0, np.array([[0.0, 0, 0, 0, 0, P]])))
    return out.get_phase_space("%Px")[0, 0]


# The force over the flight time L / v; the speed it changes moves the result by a part
# in 10^9.  dt_mm = 10 is a flight of exactly 125 steps.
@pytest.mark.parametrize("how, step", [("lattice", 1), ("lattice", 10), ("volume", 10.0), ("volume", 7.0),
                                       ("volume", 3.3)])
def test_a_constant_force_gives_the_same_momentum_along_s_and_in_time(how, step):
    Px = track_in_lattice(Push(), step) if how == "lattice" else track_in_volume(Push(), step)
    assert Px == pytest.approx(F * 1.0 / BETA, rel=2e-9)


# A script's forces of the wrong shape are refused by the bridge alike in both domains;
# forces of the wrong shape from a library effect are refused by the kick itself (C++ tests).
def test_a_scripts_forces_of_the_wrong_shape_are_refused_alike_in_both_domains(capfd):
    pushed = [track_in_lattice(Push(rows=0), 1)]
    along_s = capfd.readouterr().err
    pushed.append(track_in_volume(Push(rows=0), 10.0))
    in_time = capfd.readouterr().err
    assert pushed == [0.0, 0.0]
    for err in (along_s, in_time):
        assert "the returned force must be a 3-column matrix with as many rows as particles" in err
