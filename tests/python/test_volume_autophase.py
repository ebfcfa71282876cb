"""Autophase of a Volume and its reference trajectory from Python: the autophase forms,
the path length, frames from tracking, planes taken from bunches and screen planes."""
import math
import re

import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816
ELECTRON = 0.51099895
CELL = 0.299792458 / 1.3 / 2          # m: half a wavelength at 1.3 GHz


def cell(E0=1e7):
    """A single-cell standing wave Ez = E0 sin(pi z / L) on the axis."""
    z = np.linspace(0.0, math.pi, 101)
    return hlv.RF_FieldMap_1d_CINT(E0 * np.sin(z), CELL / 100, -1, 1.3e9, 1)


def electron(Pc=10.0):
    return hlv.Bunch6d(ELECTRON, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, Pc]]))


def proton(xp=0.0):
    return hlv.Bunch6d(PROTON, 1.0, 1.0, np.array([[0.0, xp, 0.0, 0.0, 0.0, 1000.0]]))


def two_cells():
    v = hlv.Volume()
    v.add(cell(), 0, 0, 0)
    v.add(cell(), 0, 0, 0.3)
    v.dt_mm = 1.0
    return v


def options(v):
    names = [n for n in dir(hlv.TrackingOptions) if not n.startswith("_") and n != "this" and n != "thisown"]
    return {n: getattr(v, n) for n in names}


def test_autophase_of_two_cavities_beats_every_scan_point_and_keeps_the_phases():
    v = two_cells()
    v[1].set_phid(0.0)
    v[0].set_phid(0.0)
    before = options(v)
    Pc = v.autophase(electron())
    assert options(v) == before
    assert [v[i].get_phid() for i in range(2)] == [0.0, 0.0]
    assert Pc > 10.0 + 2 * 0.9 * 1e7 * CELL / 2 / 1e6
    for k in range(2):
        t0, T = v[k].get_t0(), v[k].get_period()
        for j in range(0, 37, 4):
            v[k].set_t0(j * T / 37)
            assert v.track(electron()).get_phase_space("%Pc")[0, 0] <= Pc + 1e-12
        v[k].set_t0(t0)


def test_autophase_forms_and_their_argument_errors():
    v = two_cells()
    P = hlv.Particle(0, 0, 0, 0, 0, 10.0)
    P.mass, P.Q, P.N = ELECTRON, -1.0, 1.0
    assert v.autophase(P) is None
    assert v[0].t0_is_set() and v[1].t0_is_set()
    v.unset_t0()
    bt = hlv.Bunch6dT(electron(), v.get_s0())
    assert v.autophase(bt) > 10.0
    assert v.autophase(electron(), hlv.TrackingOptions()) > 10.0
    assert v.autophase(bt, hlv.TrackingOptions()) > 10.0
    assert math.isnan(v.autophase(hlv.Bunch6d()))
    with pytest.raises(TypeError, match=r"invalid null reference in method 'Volume_autophase', "
                                        r"argument 3 of type 'TrackingOptions const &'"):
        v.autophase(electron(), None)
    with pytest.raises(TypeError, match="Volume_autophase"):
        v.autophase(1.0)


def test_autophase_at_verbosity_1_draws_a_bar_and_tracking_tells_the_momentum(capfd):
    v = two_cells()
    v.verbosity = 1
    v.track(electron())
    out = capfd.readouterr().out
    assert "autophase() in progress..." in out
    assert "  0.0%" in out and "100.0%" in out
    assert re.search(r"info: autophase\(\) returned a final momentum = 11\.\d MeV/c\n", out)
    assert v.verbosity == 1


def test_path_length_frames_and_screen_planes_of_a_field_free_volume():
    v = hlv.Volume()
    v.add(hlv.Drift(2.0), 0, 0, 0)
    assert 2.0 <= v.get_path_length(proton()) < 2.005
    f = v.get_frame_from_tracking(v.get_s0(), proton(), 1.0)
    assert f.get_origin()[:, 0] == pytest.approx([0.0, 0.0, 1000.0], abs=1e-3)
    v3 = hlv.Volume()
    v3.add(hlv.Drift(3.0), 0, 0, 0)
    planes = v3.put_screen_frames(proton(), 3.0, 4)
    assert [p.get_origin()[2, 0] for p in planes] == pytest.approx([750.0, 1500.0, 2250.0], abs=1e-3)
    assert v3.put_screen_frames(proton(), 3.0, 1) == []
    assert v3.put_screen_frames(proton(), 0.0, 4) == []


def test_planes_from_bunches_and_path_lengths():
    v = hlv.Volume()
    v.add(hlv.Drift(3.0), 0, 0, 0)
    bt = hlv.Bunch6dT(proton(100.0), v.get_s0())
    v.set_s0(bt)                                   # the mean particle, at once
    nz = v.get_s0().get_nz()[:, 0]
    assert nz[0] / nz[2] == pytest.approx(0.1, rel=1e-12)
    v.set_s0(0.0)
    v.set_s1(bt, 1000.0)                           # after 1000 mm/c
    beta = 1000.0 / math.hypot(1000.0, PROTON)
    assert np.linalg.norm(v.get_s1().get_origin()) == pytest.approx(1000.0 * beta, rel=1e-9)
    v.set_s1(3.0)
    v.set_s1_from_s0(proton(), 1.5)
    assert v.get_s1().get_origin()[2, 0] == pytest.approx(1500.0, abs=1e-3)
    v.set_s1(3.0)
    v.set_s0_from_s1(proton(), 1.0)
    assert v.get_s0().get_origin()[2, 0] == pytest.approx(2000.0, abs=1e-3)


@pytest.mark.parametrize("dt, limit", [(1000.0, "t_min_mm"), (-1000.0, "t_max_mm")])
def test_a_frame_from_tracking_sets_both_time_limits_of_its_own_run(dt, limit, capfd):
    """The user's limit on the other side of the run (t_min_mm = 5000 mm/c ahead of a
    forward run's bunch, t_max_mm = -5000 behind a backward one) is not the operation's: the
    proton still ends up beta c |dt| from where it started."""
    v = hlv.Volume()
    v.add(hlv.Drift(3.0), 0, 0, 0)
    start = 1500.0
    bt = hlv.Bunch6dT(PROTON, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, start, 1000.0]]))
    setattr(v, limit, 5000.0 if dt > 0 else -5000.0)
    frame = v.get_frame_from_tracking(bt, dt)
    beta = 1000.0 / math.hypot(1000.0, PROTON)
    assert frame.get_origin()[:, 0] == pytest.approx([0.0, 0.0, start + beta * dt], abs=1e-6)
    assert capfd.readouterr().err == ""
    assert getattr(v, limit) == (5000.0 if dt > 0 else -5000.0)
