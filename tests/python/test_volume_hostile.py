"""A Volume used carelessly or with hostile values: settings a run cannot carry out, runs
that produce without end, and scripts that change a volume, or track what it holds, from
another thread while it runs.  Cases that hung run in a subprocess under a time-out."""
import math
import textwrap
import threading

import numpy as np
import pytest

import Halvetra as hlv
from child_process import Child

PROTON = 938.27208816

PRELUDE = """
import math, os, sys
import numpy as np
import Halvetra as hlv
def protons(n=3, cls=hlv.Bunch6dT):
    M = np.zeros((n, 6)); M[:, 5] = 1000.0
    return cls(938.27208816, 1.0, 1.0, M)
v = hlv.Volume()
v.add(hlv.Drift(1.0), 0, 0, 0)
"""


def isolated(code, timeout=60, interrupt_after=None):
    """Runs `code` in a fresh interpreter; its return code, standard output and error.
    With `interrupt_after`, SIGINT comes that many seconds after the code has printed
    "started" (once the module is imported and the handler installed)."""
    script = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"
    with Child(["-c", script + PRELUDE + textwrap.dedent(code)]) as child:
        if interrupt_after is not None and child.first_line(timeout) is not None:
            if child.wait(interrupt_after) is None:
                child.interrupt()
        code = child.wait(timeout)
    if code is None:
        pytest.fail("did not end within %d s" % timeout)
    return code, child.stdout, child.stderr


@pytest.mark.parametrize("setting, named", [
    ("v.t_max_mm = math.nan", "t_max_mm"),
    ("v.dt_mm = math.nan", "dt_mm"),
    ("v.t_max_mm = -math.inf", "t_max_mm"),
    ("v.dt_mm = 1e-300", "dt_mm"),
    ("v.tt_dt_mm = 1e-300", "tt_dt_mm"),
    ("v.odeint_algorithm = 'leapfrog\\0rk4'", "NUL"),
    ("v.t_min_mm = 1e10", "t_min_mm = 1e+10 mm/c"),
    ("v.t_min_mm = 1e300", "t_min_mm = 1e+300 mm/c"),
])
@pytest.mark.parametrize("cls", ["hlv.Bunch6dT", "hlv.Bunch6d"])
def test_a_run_that_cannot_be_carried_out_is_refused_naming_the_setting(setting, named, cls):
    rc, out, err = isolated(setting + textwrap.dedent("""
        out = v.track(protons(cls=%s))
        print("steps", v.get_run_timings().steps, "lost", len(v.get_lost_particles()))
    """ % cls), timeout=30)
    assert rc == 0, err
    assert "Tracking isn't performed" in err and named in err
    assert "steps 0 lost 0" in out


@pytest.mark.parametrize("created, step, named", [
    ("t0 = 1e300", "", "at t0 = 1e+300 mm/c"),
    ("t0 = 1e16", "v.dt_mm = 1.0", "a step of 1 mm/c cannot advance the run's time at t0 = 1e+16 mm/c"),
    ("t1 = -1e300", "v.dt_mm = -10.0", "at t1 = -1e+300 mm/c"),
    ("t = 1e300", "", "at the beam's time t = 1e+300 mm/c"),
])
def test_a_run_whose_time_cannot_advance_to_where_its_particles_come_is_refused(created, step, named):
    """A run goes on until its last particle has come into being (forward at its t0,
    backward at its t1): where its step cannot advance the time, it would never end."""
    rc, out, err = isolated(step + textwrap.dedent("""
        kind, value = %r.split(" = ")
        M = np.zeros((2, 6)); M[:, 5] = 1000.0
        b = hlv.Bunch6d(938.27208816, 1.0, 1.0, M)
        if kind == "t":
            bunch = hlv.Bunch6dT(b, 0.0)
            bunch.t = float(value)
        else:
            M[1, 4] = float(value)   # the second proton reaches the entrance then
            bunch = hlv.Bunch6dT(hlv.Bunch6d(938.27208816, 1.0, 1.0, M), 0.0, kind == "t1")
        out = v.track(bunch)
        print("steps", v.get_run_timings().steps, "at", out.t == bunch.t)
    """ % created), timeout=30)
    assert rc == 0, err
    assert named in err and "Tracking isn't performed" in err
    assert "steps 0 at True" in out


@pytest.mark.parametrize("backward, emission_range, past_t0", [
    (False, 1e300, None),
    (False, 10.0, -1e300),
    (True, -1e300, None),
])
def test_an_emission_phase_without_a_reachable_end_stops_once_the_volume_is_empty(backward, emission_range,
                                                                                 past_t0):
    rc, out, err = isolated("""
from test_volume_tracking import through_an_emptying_drift
v, leaving, steps = through_an_emptying_drift(%r, %r, %r)
plane = v.get_beam_at_s0() if %r else v.get_beam_at_s1()
times = plane[0].get_phase_space("%%t")[:, 0]
print(v.get_run_timings().steps == steps, np.allclose(times, leaving, rtol=0, atol=1e-9))
""" % (backward, emission_range, past_t0, backward), timeout=60)
    assert rc == 0, err
    assert out.split() == ["True", "True"], err


@pytest.mark.parametrize("field", [
    "v.set_static_Efield(2.0 ** 63, 0, 0)",
    "v.odeint_epsabs, v.odeint_epsrel = 1e-300, 0.0",
    "v.add_ref(hlv.RF_FieldMap_1d_CINT(np.full(101, 1e300, dtype=complex), 0.001, -1.0, 1e9, 1.0), 0, 0, 0)",
])
def test_a_run_through_an_absurd_field_returns_or_stops_on_ctrl_c(field):
    # A run may end just as the signal comes: the signal is then either acted on inside the
    # try (the run counts as interrupted) or ignored, never left to land after the outcome
    # is decided (an uncaught KeyboardInterrupt at the print or at shutdown).
    rc, out, err = isolated(field + textwrap.dedent("""
        v.dt_mm = 10.0
        try:
            print("started", flush=True)
            v.track(protons())
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
    """), timeout=30, interrupt_after=3)
    assert rc == 0, err
    assert out.split()[-1] in ("returned", "interrupted")


@pytest.mark.parametrize("setting", [
    "v.t_max_mm = 1e300",
    "v.dt_mm, v.sc_dt_mm = 1.0, 1e15",
])
@pytest.mark.parametrize("algorithm", ["rk2", "leapfrog", "analytic", "yoshida4"])
def test_ctrl_c_stops_a_cycle_of_more_steps_than_any_run_can_take(setting, algorithm):
    """One interval vastly longer than the step makes a single cycle of up to 2^62 steps."""
    rc, out, err = isolated(setting + textwrap.dedent("""
        v.odeint_algorithm = %r
        options = (v.t_max_mm, v.t_min_mm, v.dt_mm, v.sc_dt_mm)
        print("started", flush=True)
        try:
            v.track(protons())
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
        print("options restored:", (v.t_max_mm, v.t_min_mm, v.dt_mm, v.sc_dt_mm) == options)
    """ % algorithm), timeout=30, interrupt_after=1)
    assert rc == 0, err
    if algorithm == "rk2" and "t_max_mm" in setting:
        # The driver crosses the drift's one cycle (to 4.6e21 mm/c) in a few steps of its
        # own; the way back to the exit plane in steps of 1000 mm/c cannot be followed
        # there, and the run says so rather than leave the records short in silence.
        assert out.splitlines()[-2:] in (["interrupted", "options restored: True"],
                                         ["returned", "options restored: True"]), err
        assert "interrupted" in out or "3 plane crossing(s) could not be located" in err, err
    else:
        assert out.splitlines()[-2:] == ["interrupted", "options restored: True"], err


# One-particle bunches, ELECTRON_20: 20 MeV/c electrons; PROTON_1000: 1 GeV/c protons.
ELECTRON_20 = (0.51099895, 20.0, -1.0)
PROTON_1000 = (PROTON, 1000.0, 1.0)


@pytest.mark.parametrize("particle, element, L, algorithm, dt_mm, bunches, spacing, first, backward", [
    # A train at sub-MHz spacing: the later bunches' exits spun for ever, as rounding chose.
    *[(ELECTRON_20, "Drift", 1.0, None, 1.0, 2, spacing, 0.0, False)
      for spacing in (1.0, 5e5, 6e5, 1e6, 3e6, 1e7)],
    (ELECTRON_20, "Drift", 1.0, None, None, 2, 6e5, 0.0, False),       # the volume's own step
    (ELECTRON_20, "Drift", 1.0, None, 1.0, 3, 1e3, 1e11, False),       # a train at a late time
    (ELECTRON_20, "Drift", 1.0, None, 1.0, 2, 6e5, 1e7, True),
    (ELECTRON_20, "Drift", 1.0, None, 1.0, 3, 1e3, 1e11, True),
    # Steps that made a run with rk4 spin for ever, and their neighbours.
    *[(PROTON_1000, element, 0.4, algorithm, dt_mm, 1, 0.0, 0.0, False)
      for element, algorithm, dt_mm in [("Drift", "rk4", 0.05), ("Drift", "rk4", 0.06), ("Quadrupole", "rk4", 0.05),
                                        ("Quadrupole", "rk4", 0.06), ("Drift", "rk8pd", 0.05),
                                        ("Drift", "leapfrog", 0.05)]],
    (PROTON_1000, "Drift", 0.4, "rk4", 0.05, 2, 6e5, 0.0, False),
])
def test_every_bunch_leaves_at_its_entry_time_plus_its_transit_time(particle, element, L, algorithm, dt_mm, bunches,
                                                                     spacing, first, backward):
    """Each bunch of a train through a volume holding a straight element (a quadrupole's
    axis has no field) crosses the far plane at its entry time plus L / (beta c), and a
    screen a third of the way at a third of that, whatever the time scale; the run ends."""
    mass, P, Q = particle
    rc, out, err = isolated("""
        mass, P, Q, element, L, algorithm, dt_mm, bunches, spacing, first, backward = %r
        v = hlv.Volume()
        v.add(hlv.Drift(L) if element == "Drift" else hlv.Quadrupole(L, 1.0), 0, 0, 0)
        v.add(hlv.Screen(), 0, 0, L / 3)
        v.set_t0(0.0)   # the screen's reference time: no autophase
        if algorithm:
            v.odeint_algorithm = algorithm
        if dt_mm:
            v.dt_mm = dt_mm
        train = hlv.BeamT()
        for k in range(bunches):
            t = first + (-k if backward else k) * spacing
            b = hlv.Bunch6d(mass, 1.0, Q, np.array([[0.0, 0.0, 0.0, 0.0, t, P]]))
            train.append(hlv.Bunch6dT(b, L if backward else 0.0, backward))
        v.btrack(train) if backward else v.track(train)
        far = v.get_beam_at_s0() if backward else v.get_beam_at_s1()
        print(repr([[bunch.get_phase_space("%%t")[:, 0].tolist() for bunch in beam]
                    for beam in (far, v.get_beam_at_screens()[0])]))
    """ % ((mass, P, Q, element, L, algorithm, dt_mm, bunches, spacing, first, backward),), timeout=60)
    assert rc == 0, err
    far, screen = eval(out.splitlines()[-1])
    transit = 1000.0 * L * math.hypot(P, mass) / P
    sign = -1.0 if backward else 1.0
    entries = [first + sign * k * spacing for k in range(bunches)]
    to_screen = transit * (2.0 / 3.0 if backward else 1.0 / 3.0)
    for times, leg in ((far, transit), (screen, to_screen)):
        assert [len(t) for t in times] == [1] * bunches
        for (t,), entry in zip(times, entries):
            assert abs(t - (entry + sign * leg)) <= 1e-8 + 1e-14 * abs(entry), (t, entry)


def test_snapshot_files_are_capped_per_run_with_a_warning_naming_the_setting(tmp_path):
    rc, out, err = isolated("""
        v.wp_basename = os.path.join(sys.argv[1] if len(sys.argv) > 1 else %r, "w")
        v.wp_dt_mm, v.t_max_mm = 1e-9, 2e-5
        v.track(protons())
        print(len(os.listdir(%r)))
    """ % (str(tmp_path), str(tmp_path)), timeout=120)
    assert rc == 0, err
    assert int(out.split()[-1]) == 10000
    assert "wp_dt_mm" in err and "10000 snapshot files" in err


def test_a_bunch_along_s_is_not_tracked_backwards_in_time_silently(capfd):
    v = hlv.Volume()
    v.add(hlv.Drift(1.0), 0, 0, 0)
    v.dt_mm = -5.0
    M = np.zeros((2, 6))
    M[:, 5] = 1000.0
    assert v.track(hlv.Bunch6d(PROTON, 1.0, 1.0, M)).size() == 0
    assert "dt_mm < 0" in capfd.readouterr().err


@pytest.mark.parametrize("length", [-5.0, math.inf, -math.inf])
def test_a_negative_or_infinite_length_is_refused(length, capfd):
    v = hlv.Volume()
    v.add(hlv.Drift(2.0), 0, 0, 0)
    v.set_length(length)
    assert v.get_length() == 2.0
    assert "set_length" in capfd.readouterr().err


@pytest.mark.parametrize("distance, count, says", [
    (math.nan, 10, "finite"),
    (1.0, 2 ** 40, "at most"),
])
def test_put_screen_frames_refuses_what_it_cannot_do(distance, count, says, capfd):
    v = hlv.Volume()
    v.add(hlv.Drift(1.0), 0, 0, 0)
    M = np.zeros((1, 6))
    M[:, 5] = 1000.0
    assert len(v.put_screen_frames(hlv.Bunch6d(PROTON, 1.0, 1.0, M), distance, count)) == 0
    assert says in capfd.readouterr().err


# --- a volume that runs while another thread acts on it ----------------------------------

class Gate(hlv.UserField):
    """A field of 0 whose first evaluation waits until the test lets it go."""

    def __init__(self, L):
        super().__init__(L)
        self.started, self.go = threading.Event(), threading.Event()

    def get_field(self, x, y, z, t):
        self.started.set()
        self.go.wait(30)
        return (0.0, 0.0, 0.0), (0.0, 0.0, 0.0)


@pytest.fixture
def running_volume():
    """A volume holding a lattice by reference and a shared drift, held in a run by
    another thread until the test ends."""
    shared = hlv.Drift(0.5)
    line = hlv.Lattice()
    line.append(hlv.Drift(0.5))
    gate = Gate(0.1)
    v = hlv.Volume()
    v.add_ref(line, 0, 0, 0)
    v.add_ref(shared, 0, 0, 0.5)
    v.add_ref(gate, 0, 0, 0)
    v.dt_mm = 50.0
    M = np.zeros((1, 6))
    M[:, 5] = 1000.0
    bunch = hlv.Bunch6dT(PROTON, 1.0, 1.0, M)
    runner = threading.Thread(target=v.track, args=(bunch,))
    runner.start()
    assert gate.started.wait(30)
    yield v, line, shared, bunch
    gate.go.set()
    runner.join(30)
    assert not runner.is_alive()


@pytest.mark.parametrize("edit", [
    lambda v: setattr(v, "dt_mm", 1.0),
    lambda v: setattr(v, "t_max_mm", 1.0),
    lambda v: setattr(v, "wp_basename", "elsewhere"),
    lambda v: v.t_max_mm,
])
def test_the_options_of_a_running_volume_are_refused_to_other_threads(running_volume, edit):
    v = running_volume[0]
    with pytest.raises(RuntimeError, match="being tracked"):
        edit(v)


def test_what_a_running_volume_holds_is_refused_to_other_runs_and_edits(running_volume, capfd):
    v, line, shared, bunch = running_volume
    other = hlv.Volume()
    other.add_ref(shared, 0, 0, 0)
    with pytest.raises(RuntimeError, match="being tracked by another thread"):
        other.track(bunch)
    lattice = hlv.Lattice()
    lattice.append_ref(shared)
    M = np.zeros((1, 6))
    M[:, 5] = 1000.0
    with pytest.raises(RuntimeError, match="being tracked by another thread"):
        lattice.track(hlv.Bunch6d(PROTON, 1.0, 1.0, M))
    try:
        line.append(hlv.Drift(1.0))
    except RuntimeError:
        pass
    assert line.size() == 1


def test_a_volume_takes_edits_again_once_its_run_ended():
    v = hlv.Volume()
    line = hlv.Lattice()
    line.append(hlv.Drift(0.5))
    v.add_ref(line, 0, 0, 0)
    M = np.zeros((1, 6))
    M[:, 5] = 1000.0
    v.track(hlv.Bunch6dT(PROTON, 1.0, 1.0, M))
    v.dt_mm = 1.0
    assert v.dt_mm == 1.0
    line.append(hlv.Drift(1.0))
    assert line.size() == 2


@pytest.mark.parametrize("element", ["hlv.Drift", "hlv.Absorber"])
@pytest.mark.parametrize("cls", ["hlv.Bunch6dT", "hlv.Bunch6d"])
def test_an_element_too_short_for_the_step_is_crossed_as_one_without_length(element, cls):
    rc, out, err = isolated("""
        def through(L):
            w = hlv.Volume()
            w.add(%s(L), 0, 0, 0)
            w.cfx_dt_mm = 10.0
            out = w.track(protons(cls=%s))
            in_time = %s is hlv.Bunch6dT
            return out.get_phase_space("%%X %%Y %%Z %%Px %%Py %%Pz %%t" if in_time else "%%x %%xp %%y %%yp %%t %%Pc")
        print(repr(through(1e-300).tolist()), repr(through(0.0).tolist()), sep="\\n")
    """ % (element, cls, cls), timeout=60)
    assert rc == 0, err
    short, none = (eval(line) for line in out.splitlines()[-2:])
    assert len(short) == 3
    assert np.allclose(short, none, rtol=0.0, atol=1e-9)
