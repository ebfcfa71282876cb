"""Beam loading from Python: BeamLoading and BeamLoadingSW, their accessors, refusals, and
a bunch train tracked through a travelling-wave structure against the closed form of its
steady beam loading."""
import math

import numpy as np
import pytest

import Halvetra as hlv

TWO_PI_3 = 2 * math.pi / 3
F_RF = 3e9
ELECTRON = 0.51099895


def profile(v, n=1):
    return np.full(n, float(v))


def structure(ncells=10, Q=1e4, rQ=5000.0, vg=0.01, *more):
    return hlv.BeamLoading(ncells, F_RF, TWO_PI_3, profile(Q), profile(rQ), profile(vg), *more)


def cavity(ncells=2.5, f=F_RF):
    c = hlv.SW_Structure(2e7, f, 299792458.0 / (2 * f), ncells)
    c.set_t0(0.0)
    return c


def electrons(n, t_spread=0.0, N=1e8):
    M = np.zeros((n, 6))
    M[:, 4] = np.linspace(-t_spread, t_spread, n)
    M[:, 5] = 100.0
    return hlv.Bunch6d(ELECTRON, n * N, -1.0, M)


def test_accessors_of_a_structure():
    bl = structure(10)
    for get in (bl.get_vg, bl.get_Q, bl.get_r_Q, bl.get_dr_Q):
        assert get().shape == (51, 1)
    assert np.array_equal(bl.get_G(), np.zeros((4, 4)))
    assert np.array_equal(bl.get_G_unloaded(), np.zeros((4, 4)))
    assert bl.get_Lcell() == pytest.approx(299792458.0 / F_RF / 3)
    assert bl.get_dt() == pytest.approx(200 * bl.get_Lcell())
    assert bl.get_z1() - bl.get_z0() == pytest.approx(10 * bl.get_Lcell())
    bl.set_z0(0.5)
    assert bl.get_z0() == 0.5 and bl.get_z1() == pytest.approx(0.5 + 10 * bl.get_Lcell())
    assert structure(3, vg=0.0).get_tfill() == math.inf
    steady = bl.get_G_steady()
    assert steady.ndim == 1 and bl.get_G_steady() is not steady
    steady[:] = 7.0
    assert not np.any(bl.get_G_steady() == 7.0)


def test_steady_state_depends_on_the_current_alone():
    a, b = structure(), structure()
    a.solve_pde_steady(2e-9, 1e8)
    b.solve_pde_steady(4e-9, 1e8, 0.5)
    assert np.array_equal(a.get_G_steady(), b.get_G_steady())
    b.solve_pde_steady(2e-9, 1e8, 1.0)
    assert np.array_equal(a.get_G_steady(), b.get_G_steady())
    # The constructor with a beam: population * charge / C at the bunch frequency.
    c = structure(10, 1e4, 5000.0, 0.01, 2e-9 * hlv.C, 1.0, 1e8)
    assert np.allclose(c.get_G_steady(), a.get_G_steady(), rtol=1e-12)
    assert a.get_G_steady()[-1] < 0


@pytest.mark.parametrize("args, error, text", [
    ((0, F_RF, TWO_PI_3, profile(1e4), profile(5e3), profile(0.01)), RuntimeError,
     "BeamLoading requires positive Ncells, frequency, and phase advance."),
    ((3, math.nan, TWO_PI_3, profile(1e4), profile(5e3), profile(0.01)), RuntimeError,
     "BeamLoading requires positive Ncells, frequency, and phase advance."),
    ((3, F_RF, TWO_PI_3, profile(1e4, 2), profile(5e3), profile(0.01)), RuntimeError,
     "BeamLoading structure meshes must be non-empty and have the same size."),
    ((3, F_RF, TWO_PI_3, profile(1e4), profile(-5e3), profile(0.01)), RuntimeError,
     "BeamLoading requires non-negative group velocity and positive Q and R/Q."),
    ((3, F_RF, TWO_PI_3, profile(1e4, 2), profile(5e3, 2), np.array([0.0, 0.01])), RuntimeError,
     "BeamLoading group velocity must be either zero everywhere (SW) or positive everywhere (TW)."),
    ((-1, F_RF, TWO_PI_3, profile(1e4), profile(5e3), profile(0.01)), OverflowError,
     "in method 'new_BeamLoading', argument 1 of type 'size_t'"),
    ((3, F_RF, TWO_PI_3, profile(1e4), profile(5e3), profile(0.01), 1.0, 2.0), TypeError,
     "Wrong number or type of arguments for overloaded function 'new_BeamLoading'"),
    ((3, F_RF, TWO_PI_3, [1e4], profile(5e3), profile(0.01)), TypeError,
     "Expected a one-dimensional NumPy array"),
    # Bin counts whose storage no memory holds (2**63 and up once looped for ever).
    ((3, F_RF, TWO_PI_3, profile(1e4), profile(5e3), profile(0.01), 2**63), MemoryError,
     "out of memory in method 'new_BeamLoading'"),
    ((3, F_RF, TWO_PI_3, profile(1e4), profile(5e3), profile(0.01), 1e10, -1.0, 3e8, 2**64 - 1), MemoryError,
     "out of memory in method 'new_BeamLoading'"),
    ((3, F_RF, TWO_PI_3, profile(1e4), profile(5e3), profile(0.01), 2**40), MemoryError,
     "out of memory in method 'new_BeamLoading'"),
])
def test_a_refused_structure_is_not_made(args, error, text, capfd):
    with pytest.raises(error, match=None) as caught:
        hlv.BeamLoading(*args)
    assert text in str(caught.value)
    if error is RuntimeError:
        assert "something went wrong initializing the beam loading field." in capfd.readouterr().err


def test_solvers_and_setters_refuse_without_changing_the_tables(capfd):
    bl = structure()
    field = hlv.TW_Field(4e6, profile(1e4), profile(5000.0), profile(0.01), F_RF, TWO_PI_3, 10)
    bl.set_unloaded_gradient(np.array([4e6, 4e6]), 1e5, 0.0, field)
    before, z0 = bl.get_G_unloaded(), bl.get_z0()
    with pytest.raises(RuntimeError, match="Transient beam loading requires positive bunch frequency"):
        bl.solve_pde_transient(1e10, 0.0, 3)
    with pytest.raises(OverflowError, match="argument 4 of type 'size_t'"):
        bl.solve_pde_transient(1e10, 1e8, -1)
    with pytest.raises(TypeError, match="argument 4 of type 'size_t'"):
        bl.solve_pde_transient(1e10, 1e8, 2.0)
    with pytest.raises(RuntimeError, match="must be finite and non-negative"):
        bl.set_unloaded_gradient(np.array([4e6, -1.0]), 1.0, 0.0, field)
    with pytest.raises(RuntimeError, match="must be non-empty and have a positive time step"):
        bl.set_unloaded_gradient(np.array([4e6]), 0.0, 0.0, field)
    with pytest.raises(TypeError, match="expected a vector array or a real scalar"):
        bl.set_unloaded_gradient("power", 1.0, 0.0, field)
    empty = hlv.SW_Structure()   # no field: no cell
    with pytest.raises(RuntimeError, match="unable to detect cells in fieldmap."):
        bl.set_early_injection(0.0, empty)
    with pytest.raises(TypeError, match="argument 3 of type 'RF_Field const &'"):
        bl.set_early_injection(0.0, hlv.Quadrupole(0.1, 1.0))
    assert np.array_equal(bl.get_G_unloaded(), before) and bl.get_z0() == z0
    assert empty.t0_is_unset()
    assert "unable to detect cells in fieldmap." in capfd.readouterr().err


def test_setters_take_a_waveform_and_leave_the_fields_t0_as_it_was():
    field = hlv.TW_Field(4e6, profile(1e4), profile(5000.0), profile(0.01), F_RF, TWO_PI_3, 10)
    a, b = structure(), structure()
    a.set_unloaded_gradient(np.array([1e6, 2e6, 3e6]), 500.0, 0.0, field)
    b.set_unloaded_gradient(np.array([[1e6, 2e6, 3e6]]), 500.0, 0.0, field)
    assert np.array_equal(a.get_G_unloaded(), b.get_G_unloaded())
    assert a.get_G_unloaded().shape[0] == 51
    assert field.t0_is_unset()
    sw = cavity(3.0)
    sw.set_t0(12.5)
    bl = structure(3, vg=0.0)
    bl.set_early_injection(0.0, sw)
    assert sw.get_t0() == 12.5
    G = bl.get_G_unloaded()
    assert G[:, 0].max() == 0.0 and G[:, -1].max() > 0.0   # builds up from an empty cavity
    bl.solve_pde_transient(1e10, 3e9 / 8, 4)
    assert bl.get_G().shape[0] == 16


def test_forces_through_the_script_form():
    bl = structure(30, 1e4, 5000.0, 0.01, 1e10, -1.0, 3e8)
    bunch = electrons(5, 1.0)
    forces, added = hlv.CollectiveEffect.compute_force(bl, bunch, 100.0, 10.0)
    assert forces.shape == (5, 3) and added.size() == 0
    assert np.all(forces[:, :2] == 0.0) and np.all(forces[:, 2] < 0.0)
    quiet = structure(30)
    quiet.disable_short_range()
    assert not np.any(hlv.CollectiveEffect.compute_force(quiet, bunch, 100.0, 10.0)[0])
    quiet.enable_short_range()
    assert np.all(hlv.CollectiveEffect.compute_force(quiet, bunch, 100.0, 10.0)[0][:, 2] < 0.0)
    assert structure().get_wake_function().ndim == 1


def loaded(steady):
    """The structure of a 90-cell travelling-wave section either with the steady state of
    a 1 nC, 3 GHz beam and no short-range wake, or with only its short-range wake."""
    more = (6.24e9, -1.0, F_RF) if steady else ()
    bl = hlv.BeamLoading(90, F_RF, TWO_PI_3, profile(1.3e4), profile(5000.0), profile(0.02), *more)
    if steady:
        bl.disable_short_range()
    return bl


def bunch_at(kind, t, Z_kick=1500.0):
    """Electrons arriving at times t [mm/c] along S, or, in time, standing at Z_kick - t."""
    n = len(t)
    if kind is hlv.Bunch6d:
        M = np.zeros((n, 6))
        M[:, 4], M[:, 5] = t, 100.0
        return hlv.Bunch6d(ELECTRON, n * 1e8, -1.0, M)
    M = np.zeros((n, 9))
    M[:, 4], M[:, 5], M[:, 6], M[:, 7], M[:, 8] = Z_kick - np.asarray(t), 100.0, ELECTRON, -1.0, 1e8
    return hlv.Bunch6dT(M)


def forces_on(bl, b):
    if isinstance(b, hlv.Bunch6d):
        return hlv.CollectiveEffect.compute_force(bl, b, 1500.0, 1.0)[0]
    return hlv.CollectiveEffect.compute_force(bl, b, 1.0)[0]


def test_the_tail_of_a_bunch_feels_the_steady_gradient_as_its_neighbours_do():
    # Where this bunch stands, the tail's bin rounded past the last one and its row was 0.
    t = 50.16846490613125 + np.array([-0.01, 0.0, 0.01])
    Fz = forces_on(loaded(True), bunch_at(hlv.Bunch6d, t))[:, 2]
    assert Fz == pytest.approx(np.full(3, -32.3495), rel=1e-5)


@pytest.mark.parametrize("kind", [hlv.Bunch6d, hlv.Bunch6dT])
@pytest.mark.parametrize("steady", [True, False], ids=["steady gradient", "short-range wake"])
def test_every_alive_particle_gets_its_row_wherever_the_bunch_stands(kind, steady):
    hlv.cvar.number_of_threads = 2
    bl, rng = loaded(steady), np.random.default_rng(5)
    for trial in range(400):
        n = 3 if trial % 2 else 1000
        b = bunch_at(kind, rng.uniform(0.0, 200.0) + rng.normal(0.0, 0.3, n))
        b[n // 2].lost_at(0.0)
        Fz = forces_on(bl, b)[:, 2]
        alive = np.arange(n) != n // 2
        assert Fz[n // 2] == 0.0
        assert np.all(Fz[alive] < 0.0), (trial, np.flatnonzero(Fz[alive] == 0.0))


@pytest.mark.parametrize("kind", [hlv.Bunch6d, hlv.Bunch6dT])
@pytest.mark.parametrize("steady", [True, False], ids=["steady gradient", "short-range wake"])
def test_a_particle_that_is_not_finite_gets_a_nan_row_and_leaves_the_others_alone(kind, steady):
    # Its weight once entered the bunch's mean time (taken as 0 then) and its charge profile.
    t = np.linspace(-1.0, 1.0, 11) + 40.0
    bad, lost = bunch_at(kind, t), bunch_at(kind, t)
    bad[5].N = math.nan
    lost[5].lost_at(0.0)
    F, G = forces_on(loaded(steady), bad), forces_on(loaded(steady), lost)
    assert np.all(np.isnan(F[5])) and not G[5].any()
    assert np.array_equal(np.delete(F, 5, axis=0), np.delete(G, 5, axis=0))


@pytest.mark.parametrize("kind", [hlv.Bunch6d, hlv.Bunch6dT])
def test_a_short_bunch_feels_the_steady_gradient_phased_from_its_mean_time(kind):
    """Q G cos(k (t - <t>)): symmetric about the mean arrival time, not the head's."""
    bl = loaded(True)
    k = 2 * math.pi * F_RF / 299792458e3                        # rad/mm
    t = np.concatenate([np.linspace(-2.0, 2.0, 21), [0.5]])     # mm/c, mean 0.5 / 22
    b = bunch_at(kind, t)
    Fz = forces_on(bl, b)[:, 2]
    G = bl.get_G_steady()
    h = bl.get_dt()                                             # mm between mesh points
    Z = 1500.0 - t if kind is hlv.Bunch6dT else np.full(len(t), 1500.0)
    G_at = np.interp((Z - 1000.0 * bl.get_z0()) / h, np.arange(len(G)), G)   # V/m
    beta = 100.0 / math.hypot(100.0, ELECTRON)
    arrival = t / beta if kind is hlv.Bunch6dT else t
    expected = -G_at * np.cos(k * (arrival - arrival.mean())) / 1e6
    # Phased from the head instead, the tail would feel 2 % less.
    assert np.abs(Fz - expected).max() < 1e-7 * np.abs(expected).max()


# A short bunch and its own wake, against a hand model of a constant-impedance structure: a
# charge q leaves omega R/Q q / (2 (1 - vg)) behind it (per metre, R = V^2/P), carried back
# at c - vg and damped on the way, and feels half of it itself.  A witness s behind meets
# the field its source left s vg / (1 - vg) further up the structure, so a structure of
# length L sees it over L - s vg / (1 - vg) of its length.
SELF_WAKE = dict(ncells=90, Q=1.3e4, rQ=5000.0, vg=0.02, phi=TWO_PI_3)


def self_wake_structure(nbins, **changes):
    s = dict(SELF_WAKE, **changes)
    return hlv.BeamLoading(s["ncells"], F_RF, s["phi"], profile(s["Q"]), profile(s["rQ"]), profile(s["vg"]),
                           nbins)


def wake_by_hand(s_mm, **changes):
    """V/m per pC, s_mm behind a point charge, averaged over the structure; the charge's
    own share (s = 0) is half of what it leaves."""
    c = dict(SELF_WAKE, **changes)
    Q, rQ, vg = c["Q"], c["rQ"], c["vg"]
    k = 2 * math.pi * F_RF / 299792458e3                      # rad/mm
    L = c["ncells"] * c["phi"] / k                            # mm
    left = 2 * math.pi * F_RF * rQ / (2 * (1 - vg)) * 1e-12   # V/m per pC
    s = np.asarray(s_mm, dtype=float)
    w = left * np.exp(-k * s / (2 * Q * (1 - vg))) * np.cos(k * s) * np.clip(1 - s * vg / (1 - vg) / L, 0, None)
    return np.where(s == 0, left / 2, w)


def own_wake_by_hand(delay, q_pC, **changes):
    """MeV/m on each electron: every charge at or ahead of it, pair by pair."""
    d = np.subtract.outer(delay, delay)                       # > 0: the source is ahead
    V = np.where(d >= 0, wake_by_hand(np.abs(d), **changes), 0.0) @ q_pC
    return V / 1e6


def spread_bunch(shape, spread, n=1000):
    """Delays over [-spread, spread] mm/c: even, or Gaussian scaled to that extent."""
    if shape == "even":
        return np.linspace(-spread, spread, n)
    g = np.random.default_rng(3).normal(0.0, 1.0, n)
    return spread * g / np.abs(g).max()


@pytest.mark.parametrize("kind", [hlv.Bunch6d, hlv.Bunch6dT])
@pytest.mark.parametrize("shape", ["even", "gauss"])
@pytest.mark.parametrize("spread", [0.0, 1e-300, 1e-6, 1e-3, 0.1])
def test_a_short_bunch_loses_what_its_charge_at_one_point_would(kind, shape, spread):
    """A bunch much shorter than the table's step and the RF wavelength loses k Q^2, k the
    loss of one point charge: its particles feel on average half the voltage the whole
    bunch leaves, the tail nearly all of it, the head almost nothing; with no length at
    all, everyone feels half of it.  Within the first step behind a charge the wake was
    read from the halved self term: a bunch of any length there lost half as much."""
    n, N = 1000, 1e8
    bl = self_wake_structure(63)
    t = spread_bunch(shape, spread, n)
    Fz = forces_on(bl, bunch_at(kind, t, Z_kick=0.0))[:, 2]
    q_total = -n * N / 6241509.0744607635                      # pC
    voltage = -wake_by_hand(1e-12) * q_total / 1e6             # MeV/m the whole bunch leaves, on -e
    assert Fz.mean() == pytest.approx(-voltage / 2, rel=1e-3)
    head, tail = np.argmin(t), np.argmax(t)
    if spread == 0.0:
        assert Fz == pytest.approx(np.full(n, -voltage / 2), rel=1e-12)
    else:
        assert Fz[tail] == pytest.approx(-voltage, rel=1e-2)
        assert abs(Fz[head]) < 1e-2 * voltage


@pytest.mark.parametrize("kind", [hlv.Bunch6d, hlv.Bunch6dT])
@pytest.mark.parametrize("shape", ["even", "gauss"])
@pytest.mark.parametrize("spread", [1.0, 5.0, 20.0])
def test_a_longer_bunch_feels_its_own_wake_pair_by_pair(kind, shape, spread):
    """From a fraction of the table's step (6.7 mm/c) to 0.4 of the RF wavelength, each
    particle feels the wake of the charge ahead of it; what is left is the table's step
    (its linear reading of the cosine: 1.5 % of the mean at most here)."""
    n, N = 1000, 1e8
    t = spread_bunch(shape, spread, n)
    Fz = forces_on(self_wake_structure(63), bunch_at(kind, t, Z_kick=0.0))[:, 2]
    q = np.full(n, -N / 6241509.0744607635)
    expected = own_wake_by_hand(t, q)
    voltage = abs(wake_by_hand(1e-12) * q.sum() / 1e6)
    assert Fz.mean() == pytest.approx(expected.mean(), rel=2e-2)
    assert np.abs(Fz - expected).max() < 2.5e-2 * voltage


@pytest.mark.parametrize("cells, low", [
    (dict(phi=math.pi / 2, vg=0.0), (0.0030, 0.0092)),
    (dict(phi=TWO_PI_3), (0.0041, 0.0155)),
    (dict(phi=TWO_PI_3, vg=0.0, Q=1e4, ncells=10), (0.0041, 0.0155)),
    (dict(phi=math.pi, vg=0.0), (0.0061, 0.0333)),
], ids=["standing wave, pi/2 cells", "travelling wave, 2 pi/3 cells", "standing wave, 2 pi/3 cells",
        "standing wave, pi cells"])
@pytest.mark.parametrize("shape", ["even", "gauss"])
def test_a_bunch_loses_as_much_less_than_pair_by_pair_as_the_limits_say(cells, low, shape):
    """The wake table is read linearly between nodes a fifth of a cell apart, below the
    cosine it samples: over +-1 to +-20 mm/c a bunch's mean loss to its own wake is low
    against the pair-by-pair sum by as much as README's limits say, for the cells' phase
    advance whatever the structure's Q and group velocity."""
    n, N = 1000, 1e8
    q = np.full(n, -N / 6241509.0744607635)
    ratios = []
    for spread in (1.0, 2.0, 5.0, 10.0, 20.0):
        t = spread_bunch(shape, spread, n)
        Fz = forces_on(self_wake_structure(16, **cells), bunch_at(hlv.Bunch6d, t))[:, 2]
        ratios.append(Fz.mean() / own_wake_by_hand(t, q, **cells).mean())
    least, most = low
    assert 1 - most - 1e-3 <= min(ratios) and max(ratios) <= 1 - least + 1e-3
    assert min(ratios) == pytest.approx(ratios[-1], abs=1e-3) and max(ratios) == ratios[0]


def tracked_with_loading(threads, nbunches):
    """20000 electrons of unequal weights (seed 7) tracked through a 1 m drift carrying the
    BeamLoading of a 30-cell structure, with the steady state of a beam and its own
    short-range wake, on `threads` threads: their phase space, bunch after bunch."""
    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = threads
    try:
        rng = np.random.default_rng(7)
        M = np.zeros((20000, 8))
        M[:, 0], M[:, 4] = rng.normal(0.0, 0.5, 20000), rng.normal(0.0, 1.5, 20000)
        M[:, 5], M[:, 6], M[:, 7] = rng.normal(100.0, 0.5, 20000), ELECTRON, -1.0
        weights = rng.uniform(0.5, 1.5, 20000) * 1e6
        b = hlv.Bunch6d(M)
        for i in range(0, 20000, 13):
            b[i].N = weights[i]
        pipe = hlv.Drift(1.0)
        pipe.set_cfx_nsteps(5)
        pipe.add_collective_effect(hlv.BeamLoading(30, F_RF, TWO_PI_3, profile(1e4), profile(5000.0), profile(0.02),
                                                 1e10, -1.0, 3e8, 63))
        line = hlv.Lattice()
        line.append(pipe)
        out = line.track(hlv.Beam(nbunches, b, 1000.0))
        return [out[k].get_phase_space("%x %xp %t %Pc") for k in range(nbunches)]
    finally:
        hlv.cvar.number_of_threads = saved


@pytest.mark.parametrize("nbunches", [1, 3], ids=["a bunch", "a train"])
def test_tracked_beam_loading_is_the_same_bits_on_one_and_on_four_threads(nbunches):
    """The bunch's window, mean time and charge per bin were summed one chunk per thread:
    1 or 2 of 20000 electrons came out 1e-13 MeV/c apart between 1 and 4 threads."""
    one, four = tracked_with_loading(1, nbunches), tracked_with_loading(4, nbunches)
    for a, b in zip(one, four):
        assert np.array_equal(a, b)


def test_standing_wave_effect_accessors_and_refusals(capfd):
    f = 12e9   # short cells: quick tables
    c = cavity(2.5, f)
    sw = hlv.BeamLoadingSW(c, 1e4, 5000.0, 2.5, ELECTRON, -1.0, 0.5)
    assert sw.get_Lcell() == pytest.approx(299792458.0 / (2 * f))
    assert sw.get_tfill() == pytest.approx(1e4 / (math.pi * f) * 299792458e3)
    assert sw.get_tinj() / sw.get_tfill() == pytest.approx(0.5)
    TT = sw.get_TT1()
    assert TT.shape == (21, 41, 21) and TT.dtype == np.float64 and TT.min() >= 0.0
    assert not np.any(hlv.BeamLoadingSW(cavity(1.5, f), 1e4, 5000.0, 1.5, ELECTRON, -1.0, 0.5).get_TT2())
    with pytest.raises(RuntimeError, match="BeamLoadingSW requires positive frequency"):
        hlv.BeamLoadingSW(c, 1e4, 5000.0, math.nan, ELECTRON, -1.0, 0.5)
    with pytest.raises(TypeError, match="invalid null reference in method 'new_BeamLoadingSW', argument 1"):
        hlv.BeamLoadingSW(None, 1e4, 5000.0, 2.5, ELECTRON, -1.0, 0.5)
    with pytest.raises(TypeError, match="in method 'new_BeamLoadingSW', argument 1 of type 'RF_Field const &'"):
        hlv.BeamLoadingSW(hlv.Quadrupole(0.1, 1.0), 1e4, 5000.0, 2.5, ELECTRON, -1.0, 0.5)
    with pytest.raises(TypeError):
        hlv.BeamLoadingSW(c, 1e4, 5000.0, 2.5, ELECTRON, -1.0)
    # Not attached: no element to take the field from.
    with pytest.raises(RuntimeError, match="no longer exists"):
        hlv.CollectiveEffect.compute_force(sw, hlv.Bunch6dT(electrons(3)), 1.0)
    forces, _ = hlv.CollectiveEffect.compute_force(sw, electrons(3), 0.0, 1.0)
    assert forces.shape == (3, 3) and not forces.any()
    assert "BeamLoadingSW for Bunch6d is not available." in capfd.readouterr().err
    # Attached to its cavity: the effect the cavity holds comes back as its own class.
    c.add_collective_effect(sw)
    held = c.get_collective_effects()[0]
    assert isinstance(held, hlv.BeamLoadingSW)
    forces, _ = hlv.CollectiveEffect.compute_force(held, hlv.Bunch6dT(electrons(3)), 1.0)
    assert forces.shape == (3, 3) and np.all(np.isfinite(forces))


SPACING, NB, N_E, P_E = 50.0, 6, 1e10, 100.0   # mm/c between bunches, bunches, charges, MeV/c


def sw_train_loading(t0, dt):
    """A train of NB one-electron bunches through one 12 GHz standing-wave cell in a volume,
    a full cavity (injection at 40 fill times), on crest at t = 0 whatever the field's t0:
    what the loading takes from each bunch [MeV]."""
    f = 12e9
    cell = hlv.SW_Structure(2e7, f, 299792458.0 / (2 * f), 1.0)
    cell.set_t0(t0)
    cell.set_phi(math.pi / 2 + 2 * math.pi * f / 299792458e3 * t0)
    effect = hlv.BeamLoadingSW(cell, 1e4, 5000.0, 1.0, ELECTRON, -1.0, 40.0)

    def energies(loaded):
        cell.clear_collective_effects()
        if loaded:
            cell.add_collective_effect(effect)
        v = hlv.Volume()
        v.add(cell, 0, 0, 0)
        v.dt_mm = v.cfx_dt_mm = dt
        electron = hlv.Bunch6d(ELECTRON, N_E, -1.0, np.array([[0.0, 0, 0, 0, 0, P_E]]))
        return np.array([b.get_phase_space("%Pc")[0, 0] for b in v.track(hlv.Beam(NB, electron, SPACING))])
    return energies(True) - energies(False)


def sw_train_loading_by_hand():
    """The cell's equation dD/dt = -D / tfill + omega R/Q T I / 2 for the drop D of its
    amplitude E0 = 2 a / pi (the mean |Ez| of a sin(pi z / L)), I = e N c beta / L while a
    bunch crosses, T its transit-time factor (pi / 4 on crest); each electron loses the
    drop's share D / E0 of the work of Ez = a sin(pi z / L) cos(omega t + phi) on its path."""
    f, a, Q, RQ = 12e9, 2e7, 1e4, 5000.0
    L = 299792458e3 / (2 * f)                                  # mm
    omega, beta = 2 * math.pi * f / 299792458e3, P_E / math.hypot(P_E, ELECTRON)
    z = np.linspace(0.0, L, 2001)
    entry = SPACING * np.arange(NB)
    work = [np.sin(np.pi * z / L) * np.sin(omega * (t + z / beta)) * a for t in entry]   # e Ez, V/m
    T = [max(np.trapz(w, z) / np.trapz(a * np.sin(np.pi * z / L), z), 0.0) for w in work]
    I = N_E * 1.602176634e-19 * beta * 299792458.0 / (L / 1000)
    h, tfill = 0.005, 2 * Q / omega                            # mm/c
    t = np.arange(0.0, entry[-1] + L / beta + h, h)
    rate = sum(omega * RQ * T[b] * I / 2 * ((t >= entry[b]) & (t < entry[b] + L / beta)) for b in range(NB))
    drop = np.zeros_like(t)
    for n in range(1, len(t)):
        drop[n] = drop[n - 1] * (1 - h / tfill) + h * rate[n - 1]
    share = drop / (2 * a / math.pi)
    return np.array([-np.trapz(np.interp(entry[b] + z / beta, t, share) * work[b], z) / 1e9 for b in range(NB)])


def test_a_train_in_a_volume_loads_each_bunch_as_the_cells_equation_says_wherever_the_fields_t0_lies():
    """The first call took the bunch to be at the field's t0 (the entry phase of the first
    bunch off by the distance from it), and a call ending at t0 passed for a first call and
    wiped the loading: with t0 = 9.5 mm/c the second bunch felt half of it.  The first
    bunch feels only what it takes itself while it crosses, which a kick's force sees one
    half kick late (the cell steps after the forces): dt / crossing time (1 %) less."""
    hand = sw_train_loading_by_hand()
    at_0 = sw_train_loading(0.0, 0.125)
    assert at_0[0] / hand[0] == pytest.approx(0.985, abs=5e-3)
    assert at_0[1:] / hand[1:] == pytest.approx(np.full(NB - 1, 0.994), abs=4e-3)
    assert sw_train_loading(9.5, 0.125) == pytest.approx(at_0, rel=1e-3)


def test_a_long_train_loses_the_steady_state_voltage_of_its_current():
    """Without a steady state each bunch feels its own wake and those of the bunches ahead;
    once the train is longer than the fill time, each loses I r L (1 - (1 - e^-tau) / tau)."""
    ncells, Q, rQ, vg = 30, 1e4, 5000.0, 0.05
    structure_field = hlv.TW_Field(1e6, profile(Q), profile(rQ), profile(vg), F_RF, TWO_PI_3, ncells)
    structure_field.set_cfx_nsteps(20)
    bl = hlv.BeamLoading(ncells, F_RF, TWO_PI_3, profile(Q), profile(rQ), profile(vg), 0)
    structure_field.add_collective_effect(bl)
    lattice = hlv.Lattice()
    lattice.append(structure_field)
    bunch = electrons(1, N=2e9)
    lattice.autophase(bunch)
    spacing = 299792458e3 / F_RF * 10       # mm/c: every tenth RF bucket, 300 MHz
    nbunches = 40
    train = hlv.Beam(nbunches, bunch, spacing)
    out = lattice.track(train)
    lattice_off = hlv.Lattice()
    structure_field.clear_collective_effects()
    lattice_off.append(structure_field)
    off = lattice_off.track(hlv.Beam(nbunches, bunch, spacing))
    loss = np.array([off[b].get_phase_space("%Pc")[0, 0] - out[b].get_phase_space("%Pc")[0, 0]
                     for b in range(nbunches)])   # MeV for one electron
    L = ncells * TWO_PI_3 / (2 * math.pi * F_RF / 299792458.0)    # m
    k = 2 * math.pi * F_RF / 299792458.0
    tau = k / (2 * Q * vg) * L
    I = 2e9 * 1.602176634e-19 * F_RF / 10
    steady = I * Q * rQ * L * (1 - (1 - math.exp(-tau)) / tau) / 1e6
    tfill = L / vg / 299792458.0
    filled = int(math.ceil(tfill * F_RF / 10)) + 1
    assert 0 < loss[0] < 0.1 * steady                             # the head: its own wake only
    assert np.all(np.diff(loss[:filled]) > 0)                     # builds up over the fill time
    assert loss[filled:] == pytest.approx(steady, rel=2e-2)
