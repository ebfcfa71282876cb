"""Wake effects from Python: constructors and their refusals, the wake functions, the
forces through CollectiveEffect.compute_force, registration with elements."""
import math
import statistics
import textwrap

import numpy as np
import pytest

import Halvetra as hlv
from interrupt_script import lines_after_sigint

ME = 0.51099895


def bunch(n=200, sigma_t=1.0, x=0.3, seed=1):
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    M[:, 0] = x + 0.01 * rng.standard_normal(n)
    M[:, 4] = sigma_t * rng.standard_normal(n)
    M[:, 5] = 1000.0
    return hlv.Bunch6d(ME, 1e10, -1.0, M)


def forces(effect, b):
    return hlv.CollectiveEffect.compute_force(effect, b, 0.0, 1.0)[0]


W = np.array([4.0, 2.0, 1.0, 3.0])
ONES = np.ones(2)


def every_wake():
    return [
        hlv.Wakefield_1d(-W, W, 0.001),
        hlv.Wakefield_1d_CINT(-W, W, 0.001),
        hlv.ShortRangeWakefield(0.004, 0.008, 0.0105),
        hlv.ResistiveWallWake(0.005, "copper"),
        hlv.LongRangeWakefield(2.0, 3.0, 100.0, 0.0, 1.0),
    ]


def test_wakes_come_back_as_their_own_class_from_an_element():
    drift = hlv.Drift(1.0)
    for w in every_wake():
        drift.add_collective_effect(w)
    stored = drift.get_collective_effects()
    assert [type(e) for e in stored] == [type(w) for w in every_wake()]


def test_the_forces_of_every_wake_from_a_script():
    b = bunch()
    b[3].S_lost = 0.0
    for w in every_wake():
        F, added = hlv.CollectiveEffect.compute_force(w, b, 0.0, 1.0)
        assert F.shape == (200, 3) and added.size() == 0
        assert np.all(np.isfinite(F)) and np.all(F[3] == 0.0)
        assert np.any(F[:, 0] != 0.0), type(w).__name__


def test_tabulated_wake_constructors():
    w = hlv.Wakefield_1d(W, 0.001)
    assert w.w_long(-0.001) == 0.0 and w.w_transv(-0.002) == pytest.approx(W[2])
    assert w.w_transv(0.001) == 0.0 and w.w_transv(-0.0031) == 0.0
    two = hlv.Wakefield_1d(W, W, 0.001)
    assert two.get_hz() == 0.001 and two.w_long(-0.0005) == pytest.approx(3.0)
    for cls in (hlv.Wakefield_1d, hlv.Wakefield_1d_CINT):
        w = cls(W, 0.001, 100)
        w.set_hz(0.0001)
        assert w.get_hz() == 0.0001
        cls(50)
        cls()


@pytest.mark.parametrize("args, error, text", [
    ((-1,), OverflowError, "in method 'new_Wakefield_1d', argument 1 of type 'size_t'"),
    ((2.5,), TypeError, "in method 'new_Wakefield_1d', argument 1 of type 'size_t'"),
    ((W, 0.001, 100.0), TypeError, "Expected a one-dimensional NumPy array"),
    ((W, 0.001, -1), TypeError, "Expected a one-dimensional NumPy array"),
    ((np.ones((2, 2)), 0.001), ValueError, "object too deep"),
    ((np.array([1.0, math.nan]), 0.001), RuntimeError, "the wake tables must hold finite numbers"),
    ((W, np.array([1.0, math.inf]), 0.001), RuntimeError, "the wake tables must hold finite numbers"),
])
def test_tabulated_wake_refusals(args, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        hlv.Wakefield_1d(*args)


def test_short_range_wake_constructors_and_limits():
    a = 0.004
    assert hlv.ShortRangeWakefield().w_long(-0.01) == hlv.ShortRangeWakefield(1, 1, 1).w_long(-0.01)
    assert hlv.ShortRangeWakefield(a).w_transv(-0.01) == hlv.ShortRangeWakefield(a, 1, 1).w_transv(-0.01)
    w = hlv.ShortRangeWakefield(a, 0.008, 0.0105)
    assert w.w_long(0.0) == pytest.approx(w.w_long(-1e-20) / 2, rel=1e-6)
    assert w.w_transv(0.0) == 0.0
    tapered = hlv.ShortRangeWakefield(np.array([0.0045, 0.003]), np.array([0.008, 0.0085]), np.array([0.0105, 0.0105]), 20)
    assert tapered.w_long(-0.001) != 0.0


@pytest.mark.parametrize("args, error, text", [
    ((np.ones((2, 2)), ONES, ONES, 3), ValueError, "expected a vector array"),
    (("a", ONES, ONES, 3), TypeError, "expected a vector array or a real scalar"),
    ((0.0, 0.008, 0.01), RuntimeError, "a, g and L must be positive finite numbers"),
    ((0.004, math.nan), RuntimeError, "a, g and L must be positive finite numbers"),
    ((np.array([0.004, -1.0]), ONES, ONES, 3), RuntimeError, "a, g and L must be positive finite numbers"),
    ((np.array([0.004]), ONES, ONES, 3), RuntimeError, "first and the last cell"),
    ((ONES, ONES, ONES, -3), OverflowError, "argument 4 of type 'size_t'"),
])
def test_short_range_wake_refusals(args, error, text):
    with pytest.raises(error, match=text):
        hlv.ShortRangeWakefield(*args)


def test_short_range_out_argument_form_and_scatter_cells():
    w = hlv.ShortRangeWakefield(np.array([0.0045, 0.003]), np.array([0.008, 0.0085]), np.array([0.0105, 0.0105]), 20)
    with pytest.raises(TypeError, match="argument 2 of type 'MatrixNd &'"):
        w.compute_force(np.zeros((3, 3)), bunch(), 0.0, 1.0)
    with pytest.raises(TypeError):
        w.scatter_cells(1.0)
    drift = hlv.Drift(1.0)
    results = []
    for _ in range(2):
        hlv.rng_set_seed(11)
        w.scatter_cells(2.0, 0.5)
        drift.clear_collective_effects()
        drift.add_collective_effect(w)
        results.append(forces(drift.get_collective_effects()[0], bunch()))
    assert np.array_equal(results[0], results[1])
    with pytest.raises(RuntimeError, match="no longer exists"):
        forces(w, bunch())  # tapered, and never attached


def test_resistive_wall_constructors():
    for args in [(), (3.5e7,), (0.005, 3.5e7), ("Aluminium",), (0.005, "ALUMINUM"), ("copper",)]:
        hlv.ResistiveWallWake(*args)
    al = hlv.ResistiveWallWake(0.005, "ALUMINUM")
    assert al.w_long(-1.0) == pytest.approx(hlv.ResistiveWallWake(0.005, 3.5e7).w_long(-1.0), rel=1e-15)
    with pytest.raises(TypeError, match="in method 'new_ResistiveWallWake', argument 1 of type 'double'"):
        hlv.ResistiveWallWake("iron", 1.0)
    with pytest.raises(TypeError, match="argument 1 of type 'std::string'"):
        hlv.ResistiveWallWake(None)
    for args in [(0.0, 5.8e7), (-0.01, "iron"), (0.01, math.nan), (-1.0,)]:
        with pytest.raises(RuntimeError, match="must be a positive finite number"):
            hlv.ResistiveWallWake(*args)
    with pytest.raises(RuntimeError, match="pipe radius and the conductivity"):
        hlv.ResistiveWallWake().w_long(-0.001)


@pytest.mark.parametrize("args", [(1e-300, "copper"), (1e-160, 5.8e7), (1e-100, "iron"), (1e100, 5.8e7),
                                  (1e200, "copper"), (0.005, 1e-320), (0.005, 1e308)])
def test_a_pipe_whose_wakes_are_not_finite_is_refused(args, capfd):
    """A radius of 1e-300 m made a wake whose quadrature stopped every run on its own error
    (1e-100 m, a NaN force that lost the whole bunch without a word)."""
    with pytest.raises(RuntimeError, match="gives wakes that are not finite numbers"):
        hlv.ResistiveWallWake(*args)
    assert "error: in ResistiveWallWake(), a pipe radius of " in capfd.readouterr().err


@pytest.mark.parametrize("b", [1e-40, 1e-6, 1e50])
def test_pipes_far_from_the_usual_have_finite_wakes(b):
    w = hlv.ResistiveWallWake(b, 5.8e7)
    s0 = (2 * b * b / (376.730313668 * 5.8e7)) ** (1 / 3)
    for s in (0.0, -0.3 * s0, -3 * s0, -30 * s0, -1.0):
        assert math.isfinite(w.w_long(s)) and math.isfinite(w.w_transv(s)), s


def test_an_aperture_that_gives_no_finite_wake_ends_the_run_with_its_reason(capfd):
    drift = hlv.Drift(1.0)
    drift.set_aperture(1e-100, 1e-100)
    drift.set_cfx_nsteps(2)
    drift.add_collective_effect(hlv.ResistiveWallWake("copper"))
    line = hlv.Lattice()
    line.append(drift)
    out = line.track(bunch())
    assert out.get_ngood() == 200
    err = capfd.readouterr().err
    assert "a pipe radius of 1e-100 m with a conductivity of 5.8e+07 S/m gives wakes that are not finite " \
           "numbers (a wake made without a radius takes it from its element's aperture)" in err
    assert "error: tracking is interrupted" in err


def test_an_unknown_wall_material_warns(capfd):
    hlv.ResistiveWallWake(0.01, "coper")
    assert "taken as copper, 5.8e7 S/m" in capfd.readouterr().err


def test_resistive_wall_radius_from_the_element():
    drift = hlv.Drift(1.0)
    drift.set_aperture(0.01, 0.01)
    drift.add_collective_effect(hlv.ResistiveWallWake("copper"))
    attached = drift.get_collective_effects()[0]
    assert np.array_equal(forces(attached, bunch()), forces(hlv.ResistiveWallWake(0.01, 5.8e7), bunch()))
    with pytest.raises(RuntimeError, match="pipe radius"):
        forces(hlv.ResistiveWallWake("copper"), bunch())


def test_long_range_wake():
    w = hlv.LongRangeWakefield(1.0, 1.0, 1e9)
    for s in (-0.001, -0.01, -0.05):
        assert w.w_transv(s) == pytest.approx(math.sin(2 * math.pi * s / 0.299792458), rel=1e-6)
    assert w.w_transv(0.0) == 0.0 and w.w_transv(0.1) == 0.0
    one_row = hlv.LongRangeWakefield(np.array([1.0, 2.0, 3.0]), np.ones(3), np.full(3, 1e9))
    assert one_row.w_transv(-0.01) == pytest.approx(6 * math.sin(2 * math.pi * -0.01 / 0.299792458), rel=1e-6)
    with pytest.raises(ValueError, match="A, f1, Q, and polarization must be matrices with the same size, got 2 x 3, 2 x 2"):
        hlv.LongRangeWakefield(np.ones((2, 3)), np.ones((2, 2)), np.ones((2, 3)))
    with pytest.raises(TypeError, match="argument 2 of type 'std::valarray< MatrixNd > &'"):
        w.compute_force(np.zeros((3, 3)), bunch(), 0.0, 1.0)


def test_long_range_wake_refuses_bunches_in_time(capfd):
    w = hlv.LongRangeWakefield(1.0, 1.0, 100.0, 0.0, 1.0)
    bT = hlv.Bunch6dT(bunch(), 0.0)
    F, added = hlv.CollectiveEffect.compute_force(w, bT, 1.0)
    assert F.shape == (200, 3) and not F.any()
    assert "Long-range wakefields cannot be used with Bunch6dT" in capfd.readouterr().err


@pytest.mark.parametrize("cls_args", [
    (hlv.Wakefield_1d, (W, 0.001)), (hlv.ShortRangeWakefield, ()), (hlv.ResistiveWallWake, (0.01, 5.8e7)),
    (hlv.LongRangeWakefield, (1.0, 1.0, 100.0)),
])
def test_set_nbins(cls_args):
    cls, args = cls_args
    w = cls(*args)
    for n in (0, 127):
        w.set_nbins(n)
    with pytest.raises(OverflowError):
        w.set_nbins(-1)


@pytest.mark.parametrize("wake", range(len(every_wake())), ids=[type(w).__name__ for w in every_wake()])
@pytest.mark.parametrize("n", [2**64 - 1, 2**63, 2**40])
def test_a_bin_count_no_memory_holds_is_refused_and_changes_nothing(wake, n):
    # Counts like these once overran the bins (2 n + 2 wraps round) on the first kick.
    w, b = every_wake()[wake], bunch()
    w.set_nbins(40)
    before = forces(w, b)
    with pytest.raises(MemoryError, match="out of memory in method '.*set_nbins'"):
        w.set_nbins(n)
    assert np.array_equal(forces(w, b), before)


@pytest.mark.parametrize("make", [
    lambda n: hlv.Wakefield_1d(n), lambda n: hlv.Wakefield_1d(W, 0.001, n), lambda n: hlv.Wakefield_1d_CINT(W, W, 0.001, n),
], ids=["bins", "transverse table", "two tables"])
@pytest.mark.parametrize("n", [2**64 - 1, 2**63])
def test_a_tabulated_wake_is_not_made_with_a_bin_count_no_memory_holds(make, n):
    with pytest.raises(MemoryError, match="out of memory in method 'new_Wakefield_1d"):
        make(n)


@pytest.mark.parametrize("hz", [math.nan, 0.0, -0.001, math.inf])
def test_a_table_spacing_that_is_not_a_positive_number_is_refused(hz, capfd):
    for cls in (hlv.Wakefield_1d, hlv.Wakefield_1d_CINT):
        with pytest.raises(RuntimeError, match=r"in Wakefield_1d\(\), hz must be a positive finite number"):
            cls(W, W, hz)
        with pytest.raises(RuntimeError, match=r"in Wakefield_1d\(\), hz must be a positive finite number"):
            cls(W, hz, 10)
        w = cls(W, W, 0.001)
        with pytest.raises(RuntimeError, match=r"set_hz\(\), hz must be a positive finite number"):
            w.set_hz(hz)
        assert w.get_hz() == 0.001
    assert "hz must be a positive finite number" in capfd.readouterr().err


@pytest.mark.parametrize("column, value", [(0, math.nan), (4, math.inf), (5, math.nan), ("N", math.nan)],
                         ids=["x NaN", "t inf", "P NaN", "weight NaN"])
def test_a_particle_that_is_not_finite_gets_a_nan_row_and_leaves_the_others_alone(column, value):
    good = bunch(50)
    for w in every_wake():
        M = good.get_phase_space("%x %xp %y %yp %t %P")
        M = np.vstack([M[:25], M[:1], M[25:]])
        if column != "N":
            M[25, column] = value
        bad = hlv.Bunch6d(ME, 51 * 1e10 / 50, -1.0, M)
        if column == "N":
            bad[25].N = value
        F = forces(w, bad)
        assert np.all(np.isnan(F[25])), type(w).__name__
        assert np.array_equal(np.delete(F, 25, axis=0), forces(w, good)), type(w).__name__


def kick(effect, b):
    """The forces of one kick, along S or in time."""
    step = (0.0, 1.0) if isinstance(b, hlv.Bunch6d) else (1.0,)
    return hlv.CollectiveEffect.compute_force(effect, b, *step)[0]


def every_binned_effect():
    """The wakes and the beam loading of a structure: every effect that bins a bunch."""
    one = np.ones(1)
    return every_wake() + [hlv.BeamLoading(3, 3e9, 2 * math.pi / 3, 1e4 * one, 5000.0 * one, 0.01 * one)]


def spread_bunch(spread, kind=hlv.Bunch6d):
    """49 electrons at t = 0 and one `spread` [mm/c] behind them (in time: Z = -spread)."""
    M = np.zeros((50, 6))
    M[:, 0], M[:, 5] = 0.3 + 0.01 * np.arange(50), 1000.0
    M[-1, 4] = spread
    b = hlv.Bunch6d(ME, 50 * 1e10, -1.0, M)
    return b if kind is hlv.Bunch6d else hlv.Bunch6dT(b, 0.0)


@pytest.mark.parametrize("effect", range(len(every_binned_effect())),
                         ids=[type(e).__name__ for e in every_binned_effect()])
@pytest.mark.parametrize("spread", [1e-310, 1e-320, 5e-324])
def test_a_spread_too_short_to_bin_is_taken_as_none(effect, spread):
    """A subnormal spread once overflowed the bins' scale: NaN forces for every particle,
    and a drift carrying the effect lost them all without a word."""
    def drift_out(t_spread):
        drift = hlv.Drift(1.0)
        drift.set_cfx_nsteps(1)            # a kick at the entrance, where the spread still is
        drift.add_collective_effect(every_binned_effect()[effect])
        lattice = hlv.Lattice()
        lattice.append(drift)
        return lattice.track(spread_bunch(t_spread))
    out, none = drift_out(spread), drift_out(0.0)
    assert out.get_ngood() == 50
    assert np.array_equal(out.get_phase_space("%x %xp %y %yp %t %P"), none.get_phase_space("%x %xp %y %yp %t %P"))
    for kind in (hlv.Bunch6d, hlv.Bunch6dT):
        F, G = (kick(every_binned_effect()[effect], spread_bunch(t, kind)) for t in (spread, 0.0))
        assert np.all(np.isfinite(F)) and np.array_equal(F, G), kind.__name__


@pytest.mark.parametrize("effect", range(len(every_binned_effect())),
                         ids=[type(e).__name__ for e in every_binned_effect()])
def test_the_shortest_spread_that_bins_gives_finite_forces(effect):
    # 63 bins over 1e-307 mm/c: the bins' scale, 63 / 1e-307, once overflowed to NaN.  The
    # shortest spread that bins now has bins of the least normal width in metres, 1.4e-303
    # mm/c for 63 bins: 63 / 1.41e-303 is 4.5e304.
    for spread in (1e-302, 1.41e-303):
        F = forces(every_binned_effect()[effect], spread_bunch(spread))
        assert np.all(np.isfinite(F)) and F[-1].any(), spread


Z0C = 376.730313668 * 299792458.0       # Ohm m/s, independent of the library
E_PC = 1.602176634e-7                    # pC per elementary charge


def self_wakes_at_0():
    """Each wake with its own wakes at s = 0 by hand [V/pC/m, V/pC/m/mm]: half the table's
    first node; Z0 c / (2 pi a^2) for an iris radius or a pipe radius a; nothing from
    dipole modes, which start as sin(k s)."""
    return [
        (lambda: hlv.Wakefield_1d(np.array([6.0, 2.0, 1.0]), np.array([20.0, 15.0, 8.0, 2.0]), 0.001), 10.0, 3.0),
        (lambda: hlv.ShortRangeWakefield(0.004, 0.008, 0.0105), Z0C / (2 * math.pi * 0.004**2) * 1e-12, 0.0),
        (lambda: hlv.ResistiveWallWake(0.005, "copper"), Z0C / (2 * math.pi * 0.005**2) * 1e-12, 0.0),
        (lambda: hlv.LongRangeWakefield(2.0, 3.0, 100.0, 0.0, 1.0), 0.0, 0.0),
    ]


def cold_bunch(spread, kind=hlv.Bunch6d, n=50, N=1e10):
    """n electrons of weight N spread evenly over `spread` [mm/c] (in time: over -spread
    in Z), at offsets from 0.1 to 0.59 mm."""
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2], M[:, 5] = 0.1 + 0.01 * np.arange(n), -0.2, 1000.0
    M[:, 4] = np.linspace(0.0, spread, n)
    b = hlv.Bunch6d(ME, n * N, -1.0, M)
    return b if kind is hlv.Bunch6d else hlv.Bunch6dT(b, 0.0)


@pytest.mark.parametrize("wake", range(len(self_wakes_at_0())),
                         ids=["Wakefield_1d", "ShortRangeWakefield", "ResistiveWallWake", "LongRangeWakefield"])
@pytest.mark.parametrize("kind", [hlv.Bunch6d, hlv.Bunch6dT])
@pytest.mark.parametrize("spread", [0.0, 1e-310, 1e-305], ids=["one t", "a subnormal spread", "subnormal bins"])
def test_a_bunch_of_no_length_feels_its_whole_self_wake(wake, kind, spread):
    """Made with every t at 0, a bunch felt no wake at all, while the same bunch spread over
    1e-300 mm/c lost on average the half of W(0) times its charge that a charge leaves
    itself.  Without a length it is one bin: every particle feels -Q q_b w_long(0) and,
    across, -Q sum(x q) w_transv(0)."""
    make, w_long_0, w_transv_0 = self_wakes_at_0()[wake]
    if make().__class__ is hlv.LongRangeWakefield and kind is hlv.Bunch6dT:
        pytest.skip("the long-range modes refuse bunches in time")
    x = 0.1 + 0.01 * np.arange(50)
    q = -1.0 * 1e10 * E_PC                                        # pC per particle
    F = kick(make(), cold_bunch(spread, kind))
    # The resistive wall's w_long(0) is a quadrature: good to 1e-9.
    rel = 1e-8 if wake == 2 else 1e-12
    assert F[:, 2] == pytest.approx(np.full(50, 50 * q * w_long_0 / 1e6), rel=rel, abs=1e-300)
    assert F[:, 0] == pytest.approx(np.full(50, q * x.sum() * w_transv_0 / 1e6), rel=1e-12, abs=1e-300)
    assert F[:, 1] == pytest.approx(np.full(50, q * -0.2 * 50 * w_transv_0 / 1e6), rel=1e-12, abs=1e-300)
    if wake == 0:
        assert F[0, 2] == pytest.approx(-0.8010883, rel=1e-7)   # 50 x 1e10 electrons, a first node of 20
    # Spread over a length that bins, the bunch loses on average what it loses without one.
    spread_out = kick(make(), cold_bunch(1e-300, kind))
    assert spread_out[:, 2].mean() == pytest.approx(F[:, 2].mean(), rel=1e-9, abs=1e-300)


@pytest.mark.parametrize("wake", range(3), ids=["Wakefield_1d", "ShortRangeWakefield", "ResistiveWallWake"])
def test_the_one_particle_rule_holds_for_the_one_selected_particle_of_a_bunch(wake):
    """The lone selected particle of a larger bunch feels what a bunch of that particle
    alone feels, its own w_long(0); two selected at one t feel each other."""
    make = self_wakes_at_0()[wake][0]
    M = np.zeros((3, 6))
    M[:, 0], M[:, 5] = 0.3, 1000.0
    trio = hlv.Bunch6d(ME, 3e10, -1.0, M)
    trio[1].lost_at(0.0)
    alone = hlv.Bunch6d(ME, 1e10, -1.0, M[:1])
    pair = hlv.Bunch6d(ME, 2e10, -1.0, M[:2])
    F = forces(make(), trio)
    assert np.array_equal(F[1], np.zeros(3))
    assert F[0, 2] == F[2, 2] == pytest.approx(forces(make(), pair)[0, 2], rel=1e-12)
    trio[2].lost_at(0.0)
    F = forces(make(), trio)
    assert np.array_equal(F[0], forces(make(), alone)[0]) and not F[1:].any()


EPS0 = 8.8541878128e-12   # F/m


@pytest.mark.parametrize("b, wall", [(0.005, "copper"), (0.002, "stainless-steel"), (0.02, "graphite"),
                                     (0.0008, 1e5), (0.05, 3.5e7)])
def test_a_lone_charge_in_a_resistive_pipe_loses_half_the_wake_it_leaves(b, wall):
    """A charge loses energy to the wall whether or not another charge is near (it felt
    nothing alone, while two at one point each felt half of their wake): alone along S or
    in time, or as the one selected particle of a bunch, it feels half the wake it leaves
    right behind it, W(0+) = 1 / (pi eps0 b^2) whatever the wall; tracked alone through a
    metre of pipe whose radius the wake takes from the element, it loses that over the
    metre."""
    N = 1e10
    self_term = -(-1.0) * (-N * 1.602176634e-19) / (2 * math.pi * EPS0 * b * b) / 1e6   # MeV/m
    wake = hlv.ResistiveWallWake(b, wall)
    three = cold_bunch(1.0, n=3, N=N)
    three[0].lost_at(0.0)
    three[2].lost_at(0.0)
    pair = kick(wake, cold_bunch(0.0, n=2, N=N / 2))
    assert pair[:, 2] == pytest.approx([self_term] * 2, rel=1e-7)
    for F in (kick(wake, cold_bunch(0.0, n=1, N=N)), kick(wake, cold_bunch(0.0, hlv.Bunch6dT, n=1, N=N)),
              kick(wake, three)[1:2]):
        assert F[0, 2] == pair[0, 2] and not F[0, :2].any()
    pipe = hlv.Drift(1.0)
    pipe.set_aperture(b, b)
    pipe.set_cfx_nsteps(10)
    pipe.add_collective_effect(hlv.ResistiveWallWake(wall))
    line = hlv.Lattice()
    line.append(pipe)
    lone = cold_bunch(0.0, n=1, N=N)
    E_in = lone.get_phase_space("%E")[0, 0]
    assert line.track(lone).get_phase_space("%E")[0, 0] - E_in == pytest.approx(self_term, rel=1e-6)


def test_beam_loading_feels_a_bunch_of_no_length_as_one_just_spread():
    """The beam loading's own wake puts a bunch of no length in its first bin: the bunch
    loses the same at any spread down to none.  49 electrons at one t and one behind them:
    with no length everyone feels half of what the whole charge leaves; spread, the 49
    feel half of what they leave and the last the whole of it and half its own share.
    (The last once felt half of it all, as if the bunch had no length.)"""
    one = np.ones(1)
    F = {spread: kick(hlv.BeamLoading(3, 3e9, 2 * math.pi / 3, 1e4 * one, 5000.0 * one, 0.01 * one),
                      spread_bunch(spread))[:, 2] for spread in (1e-300, 1e-304, 1e-310, 0.0)}
    left = 2 * math.pi * 3e9 * 5000.0 / (2 * (1 - 0.01)) * 1e-12   # V/m per pC a charge leaves
    q = -1e10 / 6241509.0744607635                                  # pC per electron
    per_charge = -(-1.0) * q * left / 1e6                           # MeV/m on one electron
    for spread, Fz in F.items():
        assert Fz.mean() == pytest.approx(50 / 2 * per_charge, rel=1e-9), spread
    assert F[0.0] == pytest.approx(np.full(50, 50 / 2 * per_charge), rel=1e-9)
    assert F[1e-300][:-1] == pytest.approx(np.full(49, 49 / 2 * per_charge), rel=1e-9)
    assert F[1e-300][-1] == pytest.approx((49 + 1 / 2) * per_charge, rel=1e-9)


@pytest.mark.parametrize("effect", range(len(every_binned_effect())),
                         ids=[type(e).__name__ for e in every_binned_effect()])
@pytest.mark.parametrize("kind", [hlv.Bunch6d, hlv.Bunch6dT])
def test_a_bunch_whose_extent_overflows_keeps_finite_rows(effect, kind):
    """Two electrons at t = -1e308 and +1e308 mm/c, 48 over [0, 1]: the extent overflows, the
    bunch cannot be binned and is one bin, as a bunch of no length.  The beam loading gave
    NaN rows to the 48, and a drift carrying it returned 1 of 50 without a word."""
    if type(every_binned_effect()[effect]) is hlv.LongRangeWakefield and kind is hlv.Bunch6dT:
        pytest.skip("the long-range modes refuse bunches in time")
    M = np.zeros((50, 6))
    M[:, 0], M[:, 5] = 0.3, 1000.0
    M[2:, 4] = np.linspace(0.0, 1.0, 48)
    M[0, 4], M[1, 4] = -1e308, 1e308
    wide = hlv.Bunch6d(ME, 50e10, -1.0, M)
    M[:2, 4] = 0.0
    M[2:, 4] = 0.0
    cold = hlv.Bunch6d(ME, 50e10, -1.0, M)
    if kind is hlv.Bunch6dT:
        wide, cold = hlv.Bunch6dT(wide, 0.0), hlv.Bunch6dT(cold, 0.0)
    F = kick(every_binned_effect()[effect], wide)
    assert np.all(np.isfinite(F[2:]))
    assert F[2:] == pytest.approx(kick(every_binned_effect()[effect], cold)[2:], rel=1e-12, abs=1e-300)
    if kind is hlv.Bunch6d:
        drift = hlv.Drift(1.0)
        drift.set_cfx_nsteps(1)
        drift.add_collective_effect(every_binned_effect()[effect])
        line = hlv.Lattice()
        line.append(drift)
        assert line.track(hlv.Bunch6d(ME, 50e10, -1.0, wide.get_phase_space("%x %xp %y %yp %t %P"))).get_ngood() == 50


# 2^20 bins in a resistive wall: a million quadratures for the samples and transforms of
# 2^21 points, seconds of work in one kick.  SIGINT a second into it raises KeyboardInterrupt.
def test_ctrl_c_stops_a_long_wake_kick():
    source = textwrap.dedent(f"""
        import numpy as np
        import Halvetra as hlv
        M = np.zeros((2000, 6))
        M[:, 4], M[:, 5] = np.linspace(0.0, 1.0, 2000), 1000.0
        wall = hlv.ResistiveWallWake(0.005, "copper")
        wall.set_nbins(2**20)
        print("ready", flush=True)
        try:
            for k in range(100):   # a new length each time: no samples to reuse
                M[:, 4] *= 1.01
                hlv.CollectiveEffect.compute_force(wall, hlv.Bunch6d({ME}, 2e13, -1.0, M), 0.0, 1.0)
            print("not interrupted")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        """)
    lines, err = lines_after_sigint(["-c", source], after=1.0, timeout=2.5,
                                    not_interrupted="the kick was not interrupted")
    assert lines == ["KeyboardInterrupt"], err


@pytest.mark.parametrize("sign, towards", [(-1.0, True), (1.0, False)], ids=["negative behind", "positive behind"])
def test_the_sign_of_a_transverse_table(sign, towards):
    """A source 1 mm off axis and an on-axis particle 1 mm/c behind it: a table negative
    behind the source pulls the trailing particle towards the source's offset, as the iris
    and wall wakes do; one of the other sign pushes it away.  By hand: -Q q x W, W the
    table averaged over the 63 bins' width d = 1/63 mm either side of 1 mm with the weight
    of a hat: 5 and slopes of 5 and 3 per mm, 5 + (3 - 5) d / 6."""
    M = np.zeros((2, 6))
    M[:, 5], M[0, 0], M[1, 4] = 1000.0, 1.0, 1.0
    b = hlv.Bunch6d(ME, 2e10, -1.0, M)
    F = forces(hlv.Wakefield_1d(sign * np.array([0.0, 5.0, 8.0]), 0.001), b)
    W = 5.0 - 2.0 / 63 / 6
    assert F[1, 0] == pytest.approx(-(-1.0) * (-1e10 * E_PC) * 1.0 * sign * W / 1e6, rel=1e-9)
    assert (F[1, 0] > 0) == towards
    assert forces(hlv.ShortRangeWakefield(0.004, 0.008, 0.0105), b)[1, 0] > 0


def test_the_loss_factor_of_a_gaussian_bunch_in_a_resonator_wake():
    """W(s) = 2 kappa cos(k s) exp(-k s / 2 Q) read from a table, on a Gaussian bunch of
    rms length sigma: the loss factor is the integral over s > 0 of W(s) times the bunch's
    autocorrelation exp(-s^2 / 4 sigma^2) / (2 sigma sqrt(pi)), each particle's potential
    the integral of W(s) q lambda(t - s).  A charge feels half of its own wake: counting
    the own bin with the whole W(0+) made the loss factor 9 % high at 63 bins."""
    sigma, k, Q, kappa = 1.0, 1.0, 5.0, 1.0                 # mm, 1/mm, -, V/pC/m
    def resonator(s_mm):
        return 2 * kappa * np.cos(k * s_mm) * np.exp(-k * s_mm / (2 * Q))
    hz = 1e-6                                               # m
    table = resonator(np.arange(0.0, 30.0, hz * 1e3))
    # A quiet Gaussian bunch: one particle at each of n quantiles.
    n, q = 20001, 100.0                                     # particles, pC
    t = np.array([statistics.NormalDist(0.0, sigma).inv_cdf((i + 0.5) / n) for i in range(n)])
    M = np.zeros((n, 6))
    M[:, 4], M[:, 5] = t, 1000.0
    b = hlv.Bunch6d(ME, q * 6241509.0744607635, 1.0, M)
    wake = hlv.Wakefield_1d(np.zeros(2), table, hz, 63)
    V = -forces(wake, b)[:, 2] * 1e6                        # V/m on a charge of 1 e
    s = np.linspace(0.0, 12.0 * sigma, 120001)              # mm
    loss = np.trapz(resonator(s) * np.exp(-s**2 / (4 * sigma**2)) / (2 * sigma * math.sqrt(math.pi)), s)
    assert V.mean() / q == pytest.approx(loss, rel=5e-3)
    lam = lambda u: np.exp(-u**2 / (2 * sigma**2)) / (sigma * math.sqrt(2 * math.pi))
    picked = np.linspace(0, n - 1, 41).astype(int)
    exact = np.array([q * np.trapz(resonator(s) * lam(t[i] - s), s) for i in picked])
    assert np.abs(V[picked] - exact).max() < 0.01 * (exact.max() - exact.min())


def test_a_short_range_wake_in_a_tracked_drift_spreads_the_energy():
    b = bunch(2000, sigma_t=0.3)
    drift = hlv.Drift(2.0)
    drift.set_cfx_nsteps(10)
    drift.add_collective_effect(hlv.ShortRangeWakefield(0.004, 0.008, 0.0105))
    lattice = hlv.Lattice()
    lattice.append(drift)
    out = lattice.track(b)
    P_before, P_after = b.get_phase_space("%P")[:, 0], out.get_phase_space("%P")[:, 0]
    assert np.all(np.isfinite(P_after)) and out.get_ngood() == 2000
    assert P_after.std() > 10 * P_before.std() + 1e-9
    assert P_after.mean() < P_before.mean()
