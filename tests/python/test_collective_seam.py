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


# --- Where a collective kick loses particles -------------------------------------------

WATER_ZA, WATER_I = 0.55509, 79.7e-6   # Z/A, mean excitation energy [MeV]
ME = 0.51099895


def bethe_range_mm(T, mass=PROTON):
    """Range [mm] in water of a proton of kinetic energy T [MeV]: the Bethe formula (no
    shell or density corrections) integrated down to 1 MeV, and the last MeV from its
    own mean stopping power at 1 MeV (a few hundredths of a millimetre)."""
    from scipy.integrate import quad

    def dEdx(T):   # MeV/mm
        g = 1.0 + T / mass
        b2 = 1.0 - 1.0 / g ** 2
        Tmax = 2 * ME * b2 * g ** 2 / (1 + 2 * g * ME / mass + (ME / mass) ** 2)
        L = 0.5 * np.log(2 * ME * b2 * g ** 2 * Tmax / WATER_I ** 2) - b2
        return 0.1 * 0.307075 * WATER_ZA / b2 * L

    return quad(lambda T: 1.0 / dEdx(T), 1.0, T)[0] + 1.0 / dEdx(1.0)


def water(L):
    """An absorber that only slows down (no random scattering or straggling)."""
    a = hlv.Absorber(L, "water")
    a.disable_multiple_coulomb_scattering()
    a.disable_energy_straggling()
    return a


def protons(T, n=1, S=0.0):
    M = np.zeros((n, 6))
    M[:, 5] = np.sqrt((PROTON + T) ** 2 - PROTON ** 2)
    b = hlv.Bunch6d(PROTON, 1.0, 1.0, M)
    b.S = S
    return b


class NanPast(hlv.UserEffect):
    """NaN in the given components of its rows once the effect's S_mm passes S0 [mm] in the
    direction of travel."""

    def __init__(self, S0, backward=False, columns=(0, 1, 2)):
        super().__init__()
        self.S0, self.backward, self.columns = S0, backward, list(columns)

    def compute_force(self, bunch, S_mm, *args):
        past = S_mm < self.S0 if self.backward else S_mm > self.S0
        F = np.zeros((bunch.size(), 3))
        if past:
            F[:, self.columns] = np.nan
        return F


def drift_nan_past(S0, nsteps=100, backward=False, columns=(0, 1, 2)):
    d = hlv.Drift(1.0)
    d.add_collective_effect(NanPast(S0, backward, columns))
    d.set_cfx_nsteps(nsteps)
    return d


def line(*placed):
    """A lattice of the elements, each alone or as (element, dx [m])."""
    lattice = hlv.Lattice()
    for e in placed:
        element, dx = e if isinstance(e, tuple) else (e, 0.0)
        lattice.append(element, dx, 0.0, 0.0)
    return lattice


def lost_S(lattice, bunch, backward=False):
    (lattice.btrack if backward else lattice.track)(bunch)
    return lattice.get_lost_particles()[:, 6]


def test_a_proton_stopped_by_an_absorber_is_lost_at_the_end_of_its_range():
    """50 MeV protons after a 1 m drift stop 22-23 mm into the water; the kicks are
    0.1 mm apart, the loss is at the kick that would take the rest of the energy."""
    absorber = water(0.03)
    absorber.set_cfx_nsteps(300)
    S = lost_S(line(hlv.Drift(1.0), absorber), protons(50.0))
    assert S.shape == (1,)
    assert S[0] == pytest.approx(1.0 + bethe_range_mm(50.0) / 1000.0, abs=0.1e-3 + 0.02 * 0.0228)


# A script's effect with NaN rows past 400 mm into the second metre: lost at the first
# kick past it (kicks every 10 mm), in the frame of every line that holds the element.
@pytest.mark.parametrize("how, expected", [
    ("line", 1.41),
    ("backwards", 1.39),
    ("nested line", 1.91),
    ("nested line, shifted", 1.91),
    ("a nested line's own kick", 2.5),
])
def test_a_particle_lost_by_a_kick_is_listed_where_the_kick_was(how, expected):
    if how == "line":
        S = lost_S(line(hlv.Drift(1.0), drift_nan_past(400)), protons(50.0))
    elif how == "backwards":
        S = lost_S(line(hlv.Drift(1.0), drift_nan_past(400, backward=True)), protons(50.0, S=2.0), True)
    elif how.startswith("nested line"):
        dx = 0.001 if how.endswith("shifted") else 0.0
        S = lost_S(line(hlv.Drift(0.5), (line(hlv.Drift(1.0), drift_nan_past(400)), dx)), protons(50.0))
    else:
        inner = line(hlv.Drift(1.0), hlv.Drift(1.0))
        inner.add_collective_effect(NanPast(1500))
        inner.set_cfx_nsteps(2)
        S = lost_S(line(hlv.Drift(0.5), inner, hlv.Drift(1.0)), protons(50.0))
    assert S == pytest.approx([expected], abs=1e-12)


# A particle lost before the run keeps its S_lost through every line that passes it on:
# a nested line met first takes the beam, lost particle and all, into its own frame and
# hands it back, and the lost particle's place must make the same round trip.
@pytest.mark.parametrize("how", ["line", "nested line", "nested line, shifted", "nested twice",
                                 "backwards", "nested line, backwards"])
def test_a_particle_lost_before_the_run_is_listed_where_it_was_lost(how):
    bunch = protons(50.0, n=2, S=5.0)
    bunch.get_particle(1).S_lost = 5.2
    if how in ("line", "backwards"):
        lattice = line(hlv.Drift(1.0))
    elif how == "nested twice":
        lattice = line(line(line(hlv.Drift(1.0)), hlv.Drift(0.3)), hlv.Drift(0.5))
    elif how == "nested line, backwards":   # met first when the line is run backwards
        lattice = line(hlv.Drift(0.5), line(hlv.Drift(1.0), hlv.Drift(0.2)))
    else:
        dx = 0.001 if how.endswith("shifted") else 0.0
        lattice = line((line(hlv.Drift(1.0), hlv.Drift(0.2)), dx), hlv.Drift(0.5))
    S = lost_S(lattice, bunch, backward=how.endswith("backwards"))
    assert S == pytest.approx([5.2], abs=1e-12)


# A row NaN in one component loses its particle as a whole NaN row does, not leaving it
# alive with a NaN momentum.
@pytest.mark.parametrize("column", [0, 1, 2])
def test_a_force_row_with_one_nan_component_loses_its_particle(column):
    lattice = line(hlv.Drift(1.0), drift_nan_past(400, columns=[column]))
    out = lattice.track(protons(50.0))
    lost = lattice.get_lost_particles()
    assert lost[:, 6] == pytest.approx([1.41], abs=1e-12)
    assert np.all(np.isfinite(lost[:, :6])) and out.size() == 0
    v = hlv.Volume()
    v.add(hlv.Drift(1.0), 0, 0, 0)
    v.add_collective_effect(NanAtCall(2, columns=[column]))
    v.dt_mm = v.cfx_dt_mm = 100.0
    v.t_max_mm = 500.0
    out = v.track(hlv.Bunch6dT(PROTON, 1.0, 1.0, np.array([[0.0, 0, 0, 0, 100.0, 1000.0]])))
    lost = v.get_lost_particles()
    assert lost[:, 6] == pytest.approx([100.0], rel=1e-12)
    assert np.all(np.isfinite(lost[:, :6])) and out.size() == 0


def test_a_line_laid_in_a_volume_loses_the_stopped_proton_at_the_end_of_its_range():
    absorber_line = line(hlv.Drift(1.0), water(0.03))
    v = hlv.Volume()
    v.add(absorber_line, 0, 0, 0)
    v.dt_mm = v.cfx_dt_mm = 0.1
    E = PROTON + 50.0
    P = np.sqrt(E ** 2 - PROTON ** 2)
    v.track(hlv.Bunch6dT(PROTON, 1.0, 1.0, np.array([[0.0, 0, 0, 0, 0, P]])))
    lost = v.get_lost_particles()
    assert lost.shape[0] == 1
    Z, t_lost = lost[0, 4], lost[0, 6]
    assert Z == pytest.approx(1000.0 + bethe_range_mm(50.0), abs=0.1 + 0.02 * 22.8)
    assert t_lost > 1000.0 * E / P   # after the drift's flight time


class NanAtCall(hlv.UserEffect):
    """NaN in the given components of its rows at its n-th call, zero rows otherwise."""

    def __init__(self, n, columns=(0, 1, 2)):
        super().__init__()
        self.n, self.calls, self.columns = n, 0, list(columns)

    def compute_force(self, bunch, *args):
        self.calls += 1
        F = np.zeros((bunch.size(), 3))
        if self.calls == self.n:
            F[:, self.columns] = np.nan
        return F


# Kicks every 100 mm/c from t = 0 to 500 mm/c, the last one after the run's last step.
@pytest.mark.parametrize("kick", [1, 3, 6])
def test_a_volume_lists_a_particle_its_kick_loses_at_the_kicks_time_and_place(kick):
    v = hlv.Volume()
    v.add(hlv.Drift(1.0), 0, 0, 0)
    v.add_collective_effect(NanAtCall(kick))
    v.dt_mm = v.cfx_dt_mm = 100.0
    v.t_max_mm = 500.0
    out = v.track(hlv.Bunch6dT(PROTON, 1.0, 1.0, np.array([[0.0, 0, 0, 0, 100.0, 1000.0]])))
    lost = v.get_lost_particles()
    t = 100.0 * (kick - 1)
    beta = 1000.0 / np.hypot(1000.0, PROTON)
    assert lost[:, [4, 6]] == pytest.approx(np.array([[100.0 + beta * t, t]]), rel=1e-12)
    assert out.size() == 0


# --- A particle without a finite state at the kick -------------------------------------

WAKE_TABLE = np.array([4.0, 2.0, 1.0, 3.0])
WAKES = {
    "Wakefield_1d": lambda: hlv.Wakefield_1d(-WAKE_TABLE, WAKE_TABLE, 0.001),
    "ShortRangeWakefield": lambda: hlv.ShortRangeWakefield(0.004, 0.008, 0.0105),
    "ResistiveWallWake": lambda: hlv.ResistiveWallWake(0.005, "copper"),
    "LongRangeWakefield": lambda: hlv.LongRangeWakefield(2.0, 3.0, 100.0, 0.0, 1.0),
    "BeamLoading": lambda: hlv.BeamLoading(3, 3e9, 2.0, np.array([1e4]), np.array([5e3]), np.array([0.01])),
}
BAD = 7   # the index of the particle that is not finite, among 50


def electron_rows(n=50, seed=3):
    """x or X, its slope or momentum, y, ..., t or Z, P or Pz, mass, Q, N: 9 columns."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 9))
    M[:, 0] = 0.3 + 0.05 * rng.standard_normal(n)
    M[:, 4] = rng.standard_normal(n)
    M[:, 5] = 1000.0
    M[:, 6], M[:, 7], M[:, 8] = ME, -1.0, 1e9
    return M


def sorted_rows(M):
    return M[np.lexsort(M.T[::-1])]


def along_s(wake, rows):
    """The bunch at S = 0.5 m into a drift carrying the wake: alive particles and losses."""
    d = hlv.Drift(1.0)
    if wake:
        d.add_collective_effect(WAKES[wake]())
    d.set_cfx_nsteps(10)
    lattice = line(d)
    bunch = hlv.Bunch6d(rows)
    bunch.S = 0.5
    out = lattice.track(bunch)
    return out.get_phase_space("%x %xp %y %yp %t %Pc"), lattice.get_lost_particles()[:, 6]


def in_time(wake, rows, placed):
    """The bunch in a volume holding a drift; the wake on the drift or on the volume."""
    d = hlv.Drift(1.0)
    v = hlv.Volume()
    if wake and placed == "element":
        d.add_collective_effect(WAKES[wake]())
    elif wake:
        v.add_collective_effect(WAKES[wake]())
    v.add(d, 0, 0, 0)
    v.dt_mm = v.cfx_dt_mm = 10.0
    v.t_max_mm = 300.0
    M = rows.copy()
    M[:, 4] += 100.0   # Z [mm], inside the drift
    out = v.track(hlv.Bunch6dT(M))
    return out.get_phase_space("%X %Px %Y %Py %Z %Pz"), v.get_lost_particles()[:, 6]


NOT_FINITE = [
    ("S", "element", 0, np.nan),       # x
    ("S", "element", 4, np.inf),       # t
    ("S", "element", 8, np.nan),       # N
    ("time", "element", 8, np.nan),    # N
    ("time", "volume", 4, np.nan),     # Z
    ("time", "volume", 5, np.inf),     # Pz
]


# The long-range wake acts along S only.
@pytest.mark.parametrize("wake, domain, placed, column, value", [
    (wake, *case) for wake in WAKES for case in NOT_FINITE if not (wake == "LongRangeWakefield" and case[0] == "time")])
def test_a_particle_that_is_not_finite_is_lost_alone_where_the_kick_meets_it(wake, domain, placed, column, value):
    rows = electron_rows()
    bad = rows.copy()
    bad[BAD, column] = value
    good = np.delete(rows, BAD, axis=0)
    track = (lambda w, M: along_s(w, M)) if domain == "S" else (lambda w, M: in_time(w, M, placed))
    out, lost = track(wake, bad)
    expected, none_lost = track(wake, good)
    unkicked, _ = track(None, good)
    assert none_lost.size == 0
    # Lost where the first kick met it: the drift's entrance, or the run's start time.
    assert lost == pytest.approx([0.5 if domain == "S" else 0.0], abs=1e-12)
    assert np.all(np.isfinite(out)) and out.shape == expected.shape
    assert sorted_rows(out) == pytest.approx(sorted_rows(expected), rel=1e-12, abs=1e-12)
    assert not np.array_equal(sorted_rows(expected), sorted_rows(unkicked))   # the wake acted
