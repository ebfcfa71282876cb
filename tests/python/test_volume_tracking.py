"""Tracking in time through a Volume from Python: the track and btrack calls of every
kind, one-run options, the recorded beams, tables and lost particles of a run, a script's
UserEffect acting in a volume, and failures of Python overrides during a run."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816
ELECTRON = 0.51099895


def drift_volume(L=1.0):
    v = hlv.Volume()
    v.add(hlv.Drift(L), 0, 0, 0)
    return v


def bunch_t(*rows):
    """Protons at rest position (X, Y, Z) [mm] with Pz [MeV/c]."""
    M = np.array([[X, 0.0, Y, 0.0, Z, Pz] for X, Y, Z, Pz in rows], dtype=float)
    return hlv.Bunch6dT(PROTON, 1.0, 1.0, M)


def bunch_s(*rows, S=0.0):
    M = np.array([[x, xp, 0.0, 0.0, 0.0, 1000.0] for x, xp in rows], dtype=float)
    b = hlv.Bunch6d(PROTON, 1.0, 1.0, M)
    b.S = S
    return b


def test_an_electron_through_a_drift_as_in_a_lattice():
    M = np.array([[0.0, 1.0, 0.0, 0.0, 0.0, 10.0]])
    given = hlv.Bunch6d(ELECTRON, 1.0, -1.0, M)
    given.S = 2.0
    out = drift_volume(3.0).track(given)
    lattice = hlv.Lattice()
    lattice.append(hlv.Drift(3.0))
    ref = lattice.track(given)
    a, b = out.get_phase_space("%x %xp %t")[0], ref.get_phase_space("%x %xp %t")[0]
    assert a[0] == pytest.approx(3.0, rel=1e-9)
    assert a == pytest.approx(b, rel=1e-9)
    assert out.S == 5.0
    assert given.get_phase_space("%x")[0, 0] == 0.0


def test_track_and_btrack_of_every_kind_return_their_own_kind():
    v = drift_volume(1.0)
    v.dt_mm = 50.0
    bt = bunch_t((0, 0, 0, 1000.0), (1, 0, 0, 1000.0))
    assert isinstance(v.track(bt), hlv.Bunch6dT)
    assert isinstance(v.track(hlv.BeamT(bt)), hlv.BeamT)
    assert isinstance(v.track(hlv.Beam(bunch_s((0, 0)))), hlv.Beam)
    assert isinstance(v.track(bunch_s((0, 0))), hlv.Bunch6d)
    out = v.btrack(v.track(bt))
    assert isinstance(out, hlv.Bunch6dT)
    assert v.dt_mm == 50.0
    assert bt.get_phase_space("%Z")[:, 0] == pytest.approx([0.0, 0.0])   # untouched
    with pytest.raises(TypeError, match="in method 'Volume_btrack', argument 2 of type 'Bunch6dT const &'"):
        v.btrack(bunch_s((0, 0)))
    with pytest.raises(TypeError, match="invalid null reference in method 'Volume_track', "
                                        "argument 3 of type 'TrackingOptions const &'"):
        v.track(bt, None)


def test_options_of_one_call_leave_the_volume_as_it_was():
    v = drift_volume(1.0)
    v.dt_mm = -5.0
    options = hlv.TrackingOptions()
    options.dt_mm = 20.0
    options.t_max_mm = 100.0
    options.odeint_algorithm = "rk4"
    options.wp_basename = "never used"
    out = v.track(bunch_t((0, 0, 0, 1000.0)), options)
    assert out.t == pytest.approx(100.0)
    assert (v.dt_mm, v.t_max_mm, v.odeint_algorithm) == (-5.0, math.inf, "rk2")
    v.btrack(bunch_t((0, 0, 500, 1000.0)), options)
    assert v.dt_mm == -5.0


def test_records_tables_and_losses_of_a_run():
    v = drift_volume(1.0)
    v.set_aperture(0.002, 0.002, "circular")
    v.dt_mm = 100.0
    v.tt_dt_mm = 200.0
    v.add(hlv.Screen(), 0, 0, 0.5)
    never = hlv.Volume()
    assert never.get_beam_at_s1().size() == 0 and never.get_bunch_at_screens() == []
    assert never.get_lost_particles().shape == (0, 11)
    two = hlv.BeamT(bunch_t((0, 0, 0, 1000.0), (3, 0, 0, 1000.0)))
    two.append(bunch_t((0.5, 0, 0, 1000.0)))
    v.track(two)
    at_s1 = v.get_beam_at_s1()
    assert at_s1.size() == 2
    assert [b.size() for b in at_s1] == [1, 1]
    assert all(b.S == pytest.approx(1.0) for b in at_s1)
    lost = v.get_lost_particles()
    assert lost.shape == (1, 11) and lost[0, 0] == 3.0
    table = v.get_transport_table("%mean_Z")
    assert table.ndim == 3 and table.shape[0] == 2 and table.shape[1] >= 2
    (screen_beam,) = v.get_beam_at_screens()
    assert screen_beam.size() == 2 and screen_beam[0].S == pytest.approx(0.5)
    assert v.get_screens()[0].get_bunch().size() == 1
    assert v.get_transport_table_from_screens("%S").shape == (2, 1, 1)


def test_dt_zero_tracks_nothing(capfd):
    v = drift_volume(1.0)
    v.dt_mm = 0.0
    bt = bunch_t((0, 0, 0, 1000.0))
    out = v.track(bt)
    assert "dt_mm should be != 0. Tracking isn't performed." in capfd.readouterr().err
    assert out.get_phase_space("%Z")[0, 0] == 0.0
    assert v.track(bunch_s((0, 0))).size() == 0
    assert v.get_beam_at_s1().size() == 0


class Push(hlv.UserEffect):
    """A force of 1 MeV/m along x (the element's frame) on every particle handed over."""

    def __init__(self):
        super().__init__()
        self.steps = []

    def compute_force(self, bunch, *args):
        self.steps.append(args[-1])
        return np.tile([1.0, 0.0, 0.0], (bunch.size(), 1))


def test_a_user_effect_acts_in_the_frame_of_its_element():
    v = hlv.Volume()
    drift = hlv.Drift(1.0)
    effect = Push()
    drift.add_collective_effect(effect)
    v.add(drift, 0, 0, 0, 0, 0, math.pi / 2)   # its x axis along lab -z
    v.set_s0(0, 0, -0.1)
    v.set_s1(0, 0, 1)
    v.dt_mm = 100.0
    v.cfx_dt_mm = 100.0
    v.t_max_mm = 200.0
    out = v.track(bunch_t((500, 0, 0, 1000.0)))
    assert effect.steps == [50.0, 100.0, 50.0]
    P = out.get_phase_space("%Px %Py %Pz")[0]
    assert P == pytest.approx([0.0, 0.0, 1000.0 - 0.2], abs=1e-9)


def test_every_bunch_of_a_train_created_over_a_long_time_loads_the_cavity(monkeypatch):
    """20 one-electron bunches 100 mm/c apart through one 3 GHz standing-wave cell with
    beam loading and kicks every 0.5 mm/c: each bunch takes part in the loading (its energy
    differs from that of the same train without the effect), also while the later bunches
    are still being created."""
    cell = hlv.SW_Structure(2e7, 3e9, 299792458.0 / 6e9, 1.0)
    cell.set_t0(0.0)
    loading_effect = hlv.BeamLoadingSW(cell, 1e4, 5000.0, 1.0, ELECTRON, -1.0, 0.5)
    monkeypatch.setattr(hlv.cvar, "number_of_threads", 1)   # bunches of one particle

    def train_through_cell(loaded):
        cell.clear_collective_effects()
        if loaded:
            cell.add_collective_effect(loading_effect)
        v = hlv.Volume()
        v.add(cell, 0, 0, 0)
        v.dt_mm = v.cfx_dt_mm = 0.5
        electron = hlv.Bunch6d(ELECTRON, 1e10, -1.0, np.array([[0.0, 0, 0, 0, 0, 100.0]]))
        out = v.track(hlv.Beam(20, electron, 100.0))
        return np.array([b.get_phase_space("%Pc")[0, 0] for b in out])

    loading = train_through_cell(True) - train_through_cell(False)
    assert np.all(np.isfinite(loading)) and np.all(loading != 0.0)


def test_a_failing_user_field_ends_the_run_with_its_error():
    class Broken(hlv.UserField):
        def get_field(self, x, y, z, t):
            raise ZeroDivisionError("no field here")

        def get_length(self):
            return 1.0

    v = drift_volume(1.0)
    v.add(Broken(), 0, 0, 0)
    v.dt_mm = 10.0
    with pytest.raises(ZeroDivisionError, match="no field here"):
        v.track(bunch_t((0, 0, 0, 1000.0)))
    v.track(hlv.BeamT())   # the volume is free again


@pytest.mark.parametrize("threads", [3, None])
def test_results_do_not_depend_on_the_thread_count(threads):
    v = drift_volume(0.5)
    v.set_static_Bfield(0.0, 0.05, 0.0)
    v.dt_mm = 25.0
    rows = [(0.1 * i, 0.05 * i, 0.0, 500.0 + i) for i in range(40)]
    saved = hlv.cvar.number_of_threads
    try:
        hlv.cvar.number_of_threads = 1
        reference = v.track(bunch_t(*rows)).get_phase_space("%X %Px %Z %Pz")
        hlv.cvar.number_of_threads = threads or hlv.cvar.max_number_of_threads
        again = v.track(bunch_t(*rows)).get_phase_space("%X %Px %Z %Pz")
    finally:
        hlv.cvar.number_of_threads = saved
    assert np.array_equal(reference, again)


@pytest.mark.parametrize("form", ["volume", "volume_path"])
def test_ctrl_c_ends_a_run_that_never_ends_and_puts_the_options_back(form):
    """A run and a path-length measurement of a proton at rest, each in a subprocess."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "interrupt_script.py")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, script, form], env=env, capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("the run was not interrupted")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["KeyboardInterrupt", "options restored: True", "next run S: 1.0"]


@pytest.mark.parametrize("element", ["drift", "standing-wave cell"])
@pytest.mark.parametrize("emission_range", [0.0, -1.0, -1e300])
def test_an_emission_phase_that_ends_before_the_run_starts_leaves_the_run_to_the_normal_phase(
        element, emission_range, monkeypatch):
    """Three one-electron bunches 100 mm/c apart with collective-effect intervals: an
    emission phase that would end at or before the train's start takes no step, and the
    normal phase carries every bunch through.  Through the drift each comes out at
    t_entry + L / beta, straight along the axis."""
    monkeypatch.setattr(hlv.cvar, "number_of_threads", 1)
    v = hlv.Volume()
    if element == "drift":
        v.add(hlv.Drift(1.0), 0, 0, 0)
    else:
        cell = hlv.SW_Structure(2e7, 3e9, 299792458.0 / 6e9, 1.0)
        cell.set_t0(0.0)
        v.add(cell, 0, 0, 0)
    v.dt_mm = v.cfx_dt_mm = 0.5
    v.emission_range = emission_range
    Pc = 100.0
    electron = hlv.Bunch6d(ELECTRON, 1e10, -1.0, np.array([[0.0, 0, 0, 0, 0, Pc]]))
    out = v.track(hlv.Beam(3, electron, 100.0))
    assert out.size() == 3
    rows = np.array([b.get_phase_space("%x %xp %t %Pc")[0] for b in out])
    assert np.all(np.isfinite(rows))
    assert v.cfx_dt_mm == 0.5 and v.emission_range == emission_range and v.t_max_mm == math.inf
    if element == "drift":
        beta = Pc / math.hypot(Pc, ELECTRON)
        assert rows[:, 2] == pytest.approx(100.0 * np.arange(3) + 1000.0 / beta, rel=1e-12)
        assert rows[:, [0, 1]] == pytest.approx(0.0, abs=1e-12)
        assert rows[:, 3] == pytest.approx(Pc, rel=1e-12)
    else:
        assert np.all(rows[:, 3] != Pc)   # the cell's field acted on every bunch


@pytest.mark.parametrize("verbosity", [0, 1])
@pytest.mark.parametrize("backward, t, end, named", [
    (False, 0.0, 0.0, "t_max_mm = 0 mm/c"),
    (False, 0.0, -1.0, "t_max_mm = -1 mm/c"),
    (False, 250.0, 100.0, "t_max_mm = 100 mm/c"),
    (True, 0.0, 0.0, "t_min_mm = 0 mm/c"),
    (True, 250.0, 400.0, "t_min_mm = 400 mm/c"),
])
def test_an_end_time_at_or_behind_the_beam_returns_it_as_it_stands_with_an_error_line(
        backward, t, end, named, verbosity, capfd):
    v = drift_volume(1.0)
    v.verbosity = verbosity
    v.dt_mm = 10.0
    bt = bunch_t((0, 0, 500.0, 1000.0), (1.0, 0, 500.0, 1000.0))
    bt.t = t
    if backward:
        v.t_min_mm = end
    else:
        v.t_max_mm = end
    capfd.readouterr()
    out = v.btrack(bt) if backward else v.track(bt)
    err = capfd.readouterr().err
    assert named in err and ("the beam's time t = %g mm/c" % t) in err
    assert out.t == t
    assert out.get_phase_space("%X %Y %Z %Px %Py %Pz") == pytest.approx(bt.get_phase_space("%X %Y %Z %Px %Py %Pz"))
    assert v.get_beam_at_s0().size() == v.get_beam_at_s1().size() == 0
    assert v.get_lost_particles().shape == (0, 11) and v.get_run_timings().steps == 0
    # A bunch along S meets the same refusal and comes back as none.
    if not backward and t == 0.0:
        assert v.track(bunch_s((0, 0))).size() == 0
        assert named in capfd.readouterr().err


@pytest.mark.parametrize("t_max", [50.0, 150.0])
def test_a_run_with_an_emission_phase_stops_at_t_max_mm(t_max, monkeypatch):
    """The emission phase of a train whose bunches are created 100 mm/c apart would last up
    to 2000 mm/c; the run still ends at t_max_mm, each electron that exists then lying at
    beta * (t_max - t_created) along the axis, the later ones still to be created."""
    monkeypatch.setattr(hlv.cvar, "number_of_threads", 1)
    v = drift_volume(1.0)
    v.dt_mm = v.cfx_dt_mm = 0.5
    v.t_max_mm = t_max
    Pc = 100.0
    electron = hlv.Bunch6d(ELECTRON, 1e10, -1.0, np.array([[0.0, 0, 0, 0, 0, Pc]]))
    train = hlv.BeamT()
    for bunch in hlv.Beam(3, electron, 100.0):
        train.append(hlv.Bunch6dT(bunch))
    out = v.track(train)
    assert [b.t for b in out] == [t_max] * 3
    assert v.t_max_mm == t_max
    beta = Pc / math.hypot(Pc, ELECTRON)
    created = 100.0 * np.arange(3)
    Z = np.array([b.get_phase_space("%Z")[0, 0] for b in out])
    moved = created < t_max
    assert Z[moved] == pytest.approx(beta * (t_max - created[moved]), rel=1e-12)
    assert Z[~moved] == pytest.approx(0.0, abs=1e-12)
