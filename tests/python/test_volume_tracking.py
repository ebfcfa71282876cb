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


@pytest.mark.parametrize("Z, Pz, dt_mm, entrance", [
    (2000.0, 20.0, None, False),   # beyond the exit, moving away: its straight line crossed before the run
    (2000.0, 20.0, 3.44, False),
    (2000.0, -20.0, 1.0, False),   # coming back: the run ends (the other electron has left) before it crosses
    (-250.0, 20.0, 1.0, True),     # behind the entrance after the first cycle, out of the search's reach
    (-150.0, 20.0, 1.0, True),     # ... and within it
])
def test_a_particle_is_recorded_at_a_plane_only_when_it_crosses_it_in_the_run(Z, Pz, dt_mm, entrance):
    """An electron placed outside a 1 m drift beside one inside, which keeps the run going
    until it leaves: one found behind the entrance is recorded there at the time it
    reaches it; one placed beyond the exit is never recorded there."""
    v = drift_volume(1.0)
    if dt_mm:
        v.dt_mm = dt_mm
    M = np.array([[0.0, 0.0, 0.0, 0.0, Z, Pz], [0.0, 0.0, 0.0, 0.0, 500.0, 20.0]])
    v.track(hlv.Bunch6dT(ELECTRON, 1.0, -1.0, M))
    beta = 20.0 / math.hypot(20.0, ELECTRON)
    times = [[p.t for p in beam[0]] for beam in (v.get_beam_at_s0(), v.get_beam_at_s1())]
    assert times[1] == pytest.approx([500.0 / beta], abs=1e-9)
    assert times[0] == pytest.approx([-Z / beta] if entrance else [], abs=1e-9)


def test_particles_placed_past_the_exit_are_searched_once_not_at_every_cycle():
    """200 electrons beyond the exit of a 1 m drift, moving away, beside 200 inside that keep
    the run going for 11 cycles: each outside one costs its motion and one search back along
    a cycle, in field evaluations (a count, the same on any machine), not a search per cycle."""
    M = np.zeros((400, 6))
    M[:, 5] = 20.0
    M[:200, 4] = np.linspace(0.0, 999.0, 200)
    M[200:, 4] = 1500.0 + np.linspace(0.0, 10.0, 200)
    v = drift_volume(1.0)
    v.dt_mm = 1.0
    evaluations = []
    for rows in (M[:200], M):
        v.track(hlv.Bunch6dT(ELECTRON, 1.0, -1.0, rows))
        evaluations.append(v.get_run_timings().field_evaluations)
    assert len(v.get_beam_at_s1()[0]) == 200
    inside, both = evaluations
    assert both - inside < 3 * inside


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


def created_electrons(t0, Z, Pc=100.0):
    """Electrons on the axis at Z [mm] moving along it with Pc [MeV/c], each created at its
    own t0 [mm/c]; the bunch time is 0."""
    rows = np.zeros((len(t0), 11))
    rows[:, 4], rows[:, 5], rows[:, 6], rows[:, 7], rows[:, 8] = Z, Pc, ELECTRON, -1.0, 1e8
    rows[:, 9], rows[:, 10] = t0, np.arange(len(t0))
    bunch = hlv.Bunch6dT(rows)
    bunch.t = 0.0
    return bunch


def through_an_emptying_drift(backward, emission_range, past_t0=None, effect=None):
    """A 1 m drift with collective-effect intervals of 0.5 mm/c: the step.  Forward, 20
    electrons created at its entrance over 100 mm/c (with `past_t0`, one more created long
    before, at the entrance at the start); backward, 20 electrons between the planes,
    created long before, spread over 100 mm/c.  Returns the volume after the run, the crossing
    times expected at the plane the electrons leave by, and the run's step count expected:
    the first cycle end after the last one has left."""
    Pc = 100.0
    beta = Pc / math.hypot(Pc, ELECTRON)
    v = drift_volume(1.0)
    if effect is not None:
        v[0].add_collective_effect(effect)
    v.cfx_dt_mm = 0.5
    v.emission_range = emission_range
    if backward:
        Z = 500.0 + 25.0 * np.arange(20)
        v.btrack(created_electrons(-1e4 - np.linspace(0.0, 100.0, 20), Z))
        leaving = -Z / beta
    else:
        t0 = np.linspace(0.0, 100.0, 20)
        bunch = created_electrons(t0, np.zeros(20))
        if past_t0 is not None:
            bunch.append(created_electrons([past_t0], [0.0]))
            t0 = np.append(t0, 0.0)
        bunch.t = 0.0
        v.track(bunch)
        leaving = t0 + 1000.0 / beta
    return v, leaving, math.ceil(np.abs(leaving).max() / 0.5)


@pytest.mark.parametrize("backward, emission_range, past_t0", [
    (False, 10.0, None),
    (False, 1000.0, None),
    (False, 10.0, -1e4),      # a spread of creation times mostly in the past
    (True, 10.0, None),
    (True, -1000.0, None),
])
def test_an_emission_phase_ends_once_no_particle_is_left_between_the_planes(backward, emission_range, past_t0):
    """Its own end (t0min + emission_range x spread) lies far behind the last crossing; an
    empty volume is not stepped through to it."""
    v, leaving, steps = through_an_emptying_drift(backward, emission_range, past_t0)
    assert v.get_run_timings().steps == steps
    crossed = (v.get_beam_at_s0() if backward else v.get_beam_at_s1())[0].get_phase_space("%t %x %y")
    assert crossed[:, 0] == pytest.approx(leaving, abs=1e-9)
    assert crossed[:, 1:] == pytest.approx(0.0, abs=1e-12)
    assert v.emission_range == emission_range and v.cfx_dt_mm == 0.5 and v.t_max_mm == math.inf


def test_an_emission_phase_cut_short_gives_the_results_of_the_run_to_its_end():
    """With a wake acting between the electrons while they cross: the run that ends once the
    drift is empty records them at the exit exactly as the run held to the emission's end
    (t_max_mm at t0min + 50 x 100 mm/c) does."""
    wake = hlv.ShortRangeWakefield(0.004, 0.0083, 0.0105)
    v, _, steps = through_an_emptying_drift(False, 50.0, effect=wake)
    assert v.get_run_timings().steps == steps
    cut_short = v.get_beam_at_s1()[0].get_phase_space("%x %xp %y %yp %t %Pc")
    assert np.all(cut_short[:, 5] < 100.0)   # the wake took energy from them
    v.t_max_mm = 5000.0
    v.track(created_electrons(np.linspace(0.0, 100.0, 20), np.zeros(20)))
    assert v.get_run_timings().steps == 10000
    assert np.array_equal(v.get_beam_at_s1()[0].get_phase_space("%x %xp %y %yp %t %Pc"), cut_short)


@pytest.mark.parametrize("backward, emission_range, lines", [
    (False, 0.0, []),                                       # the emission phase is left out
    (False, 10.0, ["emission time = 100 mm/c", "emission tracking completed at t = 1000 mm/c"]),
    (True, -100.0, []),                                     # nothing left for absorption
    (True, 1.0, ["emission time = 100 mm/c", "absorption starts at t = -500 mm/c"]),
])
def test_the_lines_of_a_fine_phase_come_only_with_a_phase_that_runs(backward, emission_range, lines, capfd):
    v = drift_volume(1.0)
    v.cfx_dt_mm, v.verbosity = 0.5, 1
    v.emission_range = emission_range
    capfd.readouterr()
    if backward:
        # Created from -600 mm/c on, the last ones cease to exist inside; the absorption
        # phase would start at t0min + emission_range x 100 mm/c.
        bunch = created_electrons(-500.0 - np.linspace(0.0, 100.0, 20), np.linspace(0.0, 999.9, 20))
        bunch.t = 0.0
        v.btrack(bunch)
    else:
        v.track(created_electrons(np.linspace(0.0, 100.0, 20), np.zeros(20)))
    out = capfd.readouterr().out
    said = [line.split("info: ")[1].split(" (")[0] for line in out.splitlines()
            if line.startswith(("info: emission time", "info: emission tracking completed", "info: absorption s"))]
    assert said == lines, out


@pytest.mark.parametrize("backward, limit, refused", [
    (False, 1e-9, True),
    (False, math.inf, True),
    (False, 0.0, False),
    (False, -1e300, False),
    (True, -1e-9, True),
    (True, -math.inf, True),
    (True, 0.0, False),
    (True, 1e300, False),
])
def test_a_time_limit_ahead_of_the_beam_on_the_far_side_of_the_run_refuses_it(backward, limit, refused, capfd):
    """A forward run never takes its time below t_min_mm (a backward one above t_max_mm):
    one ahead of the beam would carry it there in the run's first step, however far and
    whatever the field (through a solenoid the leapfrog's one long step lands the electrons
    hundreds of mm off), so the run is refused on an error line naming it.  At or behind the
    beam's time the limit changes nothing."""
    v = hlv.Volume()
    v.add(hlv.Solenoid(1.0, 0.5, 0.05), 0, 0, 0)
    v.add(hlv.Drift(0.5), 0, 0, -0.5)   # the planes beyond the solenoid's fringe: no field cut
    v.add(hlv.Drift(0.5), 0, 0, 1.0)
    v.odeint_algorithm, v.dt_mm = "leapfrog", 10.0
    M = np.array([[1.0, 0.0, 0.0, 0.5, 500.0, 100.0], [2.0, 0.0, 0.0, -0.2, 500.0, 100.0]])
    bunch = hlv.Bunch6dT(ELECTRON, 1.0, -1.0, M)
    run = v.btrack if backward else v.track
    run(bunch)
    plane = v.get_beam_at_s0 if backward else v.get_beam_at_s1
    reference = plane()[0].get_phase_space("%x %xp %y %yp %t %Pc")
    assert reference.shape == (2, 6)
    name = "t_max_mm" if backward else "t_min_mm"
    setattr(v, name, limit)
    capfd.readouterr()
    out = run(bunch)
    err = capfd.readouterr().err
    if refused:
        assert ("%s = %g mm/c" % (name, limit)) in err and "Tracking isn't performed" in err
        assert out.t == 0.0 and np.array_equal(out.get_phase_space("%X %Y %Z %Px %Py %Pz"),
                                               bunch.get_phase_space("%X %Y %Z %Px %Py %Pz"))
        assert plane().size() == 0 and v.get_run_timings().steps == 0
    else:
        assert err == ""
        assert np.array_equal(plane()[0].get_phase_space("%x %xp %y %yp %t %Pc"), reference)
    assert getattr(v, name) == limit
