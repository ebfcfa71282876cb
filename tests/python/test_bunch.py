import gc
import math
import weakref

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra

PROTON = 938.27208816


def proton_bunch(coords, S=0.0):
    """A Bunch6d of protons from rows (x, xp, y, yp, t, Pc)."""
    b = hlv.Bunch6d(len(coords))
    for p, row in zip(b, coords):
        p.x, p.xp, p.y, p.yp, p.t, p.Pc = row
        p.mass, p.Q, p.N = PROTON, 1.0, 1.0
    b.S = S
    return b


def phase_space(b):
    return np.array([[p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.S_lost, p.lifetime] for p in b])


def test_constructors():
    assert hlv.Bunch6d().size() == 0 and len(hlv.Bunch6d(3)) == 3
    b = hlv.Bunch6d(3)
    assert all(p.is_valid() and p.get_id() == 0 for p in b)
    assert (b.S, b.coasting()) == (0.0, 0.0)
    assert hlv.Bunch6dT(4).size() == 4 and hlv.Bunch6dT().t == 0.0


def test_time_domain_conversions():
    b = proton_bunch([(1, 0, 2, 0, 5.0, 100), (0, 0, 0, 0, 9.0, 100)], S=2.5)
    forward = hlv.Bunch6dT(b)
    assert forward.t == 5.0 and forward[0].Z == 2500.0 and forward[1].t0 == 9.0
    backward = hlv.Bunch6dT(b, 1.0, True)
    assert backward.t == 9.0 and backward[0].Z == 1000.0 and backward[0].t1 == 5.0
    assert hlv.Bunch6dT(b, 1.0)[0].t1 == math.inf
    placed = hlv.Bunch6dT(b, hlv.Frame(0, 0, 10, 0, 0, 0))
    assert (placed[0].X, placed[0].Y, placed[0].Z) == (1, 2, 10)
    with pytest.raises(TypeError):
        hlv.Bunch6dT(b, hlv.Frame(), 1)


def test_setting_a_particle_through_indexing_changes_the_bunch():
    b = hlv.Bunch6d(5)
    b[3].x = 5.0
    assert b[3].x == 5.0 and b.get_particle(3).x == 5.0 and b[2].x == 0.0
    first, again = b[0], b[0]
    assert first is not again
    first.y = 2.0
    assert again.y == 2.0
    assert b[True].x == b[1].x


@pytest.mark.parametrize("view, index", [(lambda b: b[1], 1), (lambda b: b.get_particle(1), 1),
                                         (lambda b: next(iter(b)), 0)])
def test_views_keep_their_container_alive(view, index):
    b = hlv.Bunch6d(2)
    alive = weakref.ref(b)
    p = view(b)
    del b
    gc.collect()
    assert alive() is not None
    p.x = 7.0
    assert alive()[index].x == 7.0
    del p
    gc.collect()
    assert alive() is None


def test_iteration_hands_out_views_in_order():
    b = proton_bunch([(i, 0, 0, 0, 0, 100) for i in range(4)])
    assert [p.x for p in b] == [0, 1, 2, 3]
    for p in b:
        p.y = p.x * 2
    assert [p.y for p in b] == [0, 2, 4, 6]
    assert list(hlv.Bunch6dT()) == []


@pytest.mark.parametrize("make", [hlv.Bunch6d, hlv.Bunch6dT])
def test_indexing_errors(make):
    b = make(3)
    for i in (3, -1):
        with pytest.raises(RuntimeError, match="^error: index out of range$"):
            b[i]
    with pytest.raises(RuntimeError, match="^error: index out of range$"):
        make()[0]
    name = make.__name__
    with pytest.raises(OverflowError, match=f"in method '{name}___getitem__', argument 2 of type 'int'"):
        b[2**31]
    for bad in (1.0, slice(0, 2)):
        with pytest.raises(TypeError):
            b[bad]
    with pytest.raises(OverflowError, match=f"in method '{name}_get_particle', argument 2 of type 'size_t'"):
        b.get_particle(-1)
    with pytest.raises(RuntimeError, match="index out of range"):
        b.get_particle(3)


def test_resize_and_clear():
    b = proton_bunch([(1, 0, 0, 0, 0, 100)] * 3, S=4.0)
    b.set_coasting(2.0)
    b.resize(5)
    assert len(b) == 5 and b[4].is_valid() and b[4].get_id() == 0 and b[0].x == 1
    b.resize(2)
    assert len(b) == 2
    b.clear()
    assert (len(b), b.S, b.coasting()) == (0, 0.0, 0.0)


def test_append_bunches():
    b = proton_bunch([(1, 0, 0, 0, 0, 100), (2, 0, 0, 0, 0, 100)], S=1.0)
    b.append(b)
    assert [p.x for p in b] == [1, 2, 1, 2]
    other = proton_bunch([(9, 0, 0, 0, 0, 100)], S=5.0)
    other[0].S_lost = 0.5
    b.append(other)
    assert len(b) == 5 and not b[4].is_valid() and b.S == 1.0


def test_apply_force_takes_numpy_forces():
    rows = [(1, 2, 3, -4, 10, 100), (0, 0, 0, 0, 0, 200)]
    pushed, drifted = proton_bunch(rows, S=1.0), proton_bunch(rows, S=1.0)
    pushed.apply_force(np.zeros((2, 3)), 1000.0)
    drifted.drift(1.0)
    assert pushed.S == drifted.S == 2.0
    np.testing.assert_allclose(phase_space(pushed), phase_space(drifted), rtol=1e-12)

    F = np.zeros((2, 3))
    F[1, 0] = np.nan
    pushed.apply_force(F, 500)  # an int step is a double
    assert pushed[1].S_lost == 2.0 and pushed[0].is_valid() and pushed.S == 2.5


def test_kick_changes_momenta_only():
    b = proton_bunch([(0, 0, 0, 0, 0, 100)], S=3.0)
    b.kick(np.array([[10.0, 0.0, 0.0]]), 1.0)
    assert b[0].xp > 0 and b[0].x == 0 and b[0].t == 0 and b.S == 3.0
    b.kick(np.array([np.nan, 0.0, 0.0]), 1.0)  # one dimension: one row
    assert b[0].S_lost == 3.0


@pytest.mark.parametrize("method", ["kick", "apply_force"])
@pytest.mark.parametrize("make", [
    lambda: proton_bunch([(0, 0, 0, 0, 0, 100)] * 3),
    lambda: hlv.Bunch6dT(proton_bunch([(0, 0, 0, 0, 0, 100)] * 3)),
])
def test_force_matrices_that_do_not_fit_are_refused(method, make):
    b = make()
    state = lambda: [(p.get_total_energy(), p.is_valid()) for p in b]
    before = state()
    for F in (np.full((2, 3), 50.0), np.full((3, 2), 50.0), 50.0):
        with pytest.raises(ValueError, match="force matrix"):
            getattr(b, method)(F, 1.0)
    assert state() == before
    with pytest.raises(TypeError):
        getattr(b, method)([[0, 0, 0]] * 3, 1.0)


def test_bunch6dT_forces_and_selectors():
    b = hlv.Bunch6dT(proton_bunch([(0, 0, 0, 0, 0, 100)] * 2))
    b.kick(np.full((2, 3), 1000.0), 2.0)
    assert (b[0].Px, b[0].Pz) == (2.0, 102.0) and b.t == 0.0
    b.apply_force(np.zeros((2, 3)), 5.0)
    assert b.t == 5.0 and b[0].Z > 0
    with pytest.raises(TypeError, match="invalid null reference in method 'Bunch6dT_kick', "
                                        "argument 4 of type 'ParticleSelector const &'"):
        b.kick(np.zeros((2, 3)), 1.0, None)


def test_displaced_forms_and_independence():
    b = proton_bunch([(1, 2, 3, 4, 5, 100), (0, 0, 0, 0, 0, 50)], S=2.0)
    b[1].S_lost = 1.0
    three = b.displaced(1, 2, 3)
    np.testing.assert_array_equal(phase_space(three), phase_space(b.displaced(1, 2, 3, 0, 0, 0, 0)))
    np.testing.assert_array_equal(phase_space(b.displaced(1, 2, 3, 4)),
                                  phase_space(b.displaced(1, 2, 3, 4, 0, 0, 0)))
    assert len(three) == 1 and three.S == 2.0
    three[0].x = 99.0
    assert b[0].x == 1.0
    del b
    gc.collect()
    assert three[0].x == 99.0
    T = hlv.Bunch6dT(proton_bunch([(0, 0, 0, 0, 0, 100)]))
    assert T.displaced(0, 0, 0, 4.0).t == T.t + 4.0
    with pytest.raises(TypeError, match="Wrong number or type of arguments for overloaded function "
                                        "'Bunch6d_displaced'"):
        hlv.Bunch6d(1).displaced(1, 2)


@pytest.mark.parametrize("field, value", [
    ("t", math.nan), ("t", math.inf), ("t", -math.inf), ("x", math.nan), ("Pc", math.inf), ("N", math.nan),
])
def test_arrival_times_all_leave_out_a_particle_that_is_not_finite(field, value):
    """The mean, the earliest and the latest time count the same particles: one with a NaN
    or an infinite value counts in none of them, the others as without it."""
    t, N = np.array([0.0, 2.5, 1.0, -0.5]), np.array([1.0, 2.0, 3.0, 0.5])
    b = proton_bunch([(0, 0, 0, 0, ti, 100) for ti in t])
    for p, n in zip(b, N):
        p.N = n
    setattr(b[1], field, value)
    good = np.array([True, False, True, True])
    mean = (N[good] * t[good]).sum() / N[good].sum()
    assert b.get_t_mean() == pytest.approx(mean, rel=1e-15)
    assert (b.get_t_min(), b.get_t_max()) == (-0.5, 1.0)
    only_bad = proton_bunch([(0, 0, 0, 0, 1.0, 100)])
    setattr(only_bad[0], field, value)
    assert (only_bad.get_t_mean(), only_bad.get_t_min(), only_bad.get_t_max()) == (0.0, math.inf, -math.inf)


def test_scalar_accessors():
    b = proton_bunch([(0, 0, 0, 0, 0.0, 100), (0, 0, 0, 0, 4.0, 100)])
    b[0].N, b[1].N = 1.0, 3.0
    assert (b.get_t_mean(), b.get_t_min(), b.get_t_max()) == (3.0, 0.0, 4.0)
    empty = hlv.Bunch6d()
    assert (empty.get_t_mean(), empty.get_t_min(), empty.get_t_max()) == (0.0, math.inf, -math.inf)
    b.set_S(1.5)
    assert b.get_S() == b.S == 1.5
    with pytest.raises(TypeError, match="in method 'Bunch6d_S_set', argument 2 of type 'double'"):
        b.S = "1"
    b[1].lifetime = 0.0
    assert b.get_nlost() == 1
    b.set_lifetime(0.0)
    assert b.get_nlost() == 2
    T = hlv.Bunch6dT(proton_bunch([(0, 0, 0, 0, 0, 100)], S=2.5))
    assert T.get_S_max() == 2.5 and T.get_S_min() == 2.5 and T.get_t() == T.t
    T.t = 7.0
    assert T.get_t() == 7.0
    assert b.get_bunch_temperature().shape == (3, 1)
    assert T.get_bunch_temperature().shape == (3, 1)


def test_reference_particle_is_written_into_the_given_particle():
    b = proton_bunch([(1, 0, 0, 0, 0, 100), (3, 0, 0, 0, 0, 100), (5, 0, 0, 0, 0, 100)])
    b[0].S_lost = 0.0
    b[2].set_id(2)
    p = hlv.Particle()
    assert b.get_reference_particle(p) is False and p.x == 4.0
    b[1].set_id(7)
    b[0].S_lost = math.nan
    assert b.get_reference_particle(p) is True and p.x == 1.0
    with pytest.raises(TypeError, match="invalid null reference in method "
                                        "'Bunch6d_get_reference_particle', argument 2 of type 'Particle &'"):
        b.get_reference_particle(None)


def test_polarization_from_python():
    b = proton_bunch([(0, 0, 0, 0, 0, 100)] * 2)
    b.set_polarization(0.001, 1.0)
    assert [round(p.Sy, 12) for p in b] == [1.0, 1.0]
    b.set_polarization(0.001, np.array([[0.0, 0.0, 2.0]]))
    assert [p.Sz for p in b] == [1.0, 1.0]


def test_a_missing_self_is_refused():
    with pytest.raises(TypeError, match="in method 'Bunch6d_size', argument 1 of type 'Bunch6d const \\*'"):
        _Halvetra.Bunch6d_size(None)
    with pytest.raises(TypeError, match="in method 'Bunch6dT___getitem__', argument 1"):
        _Halvetra.Bunch6dT___getitem__(None, 0)


@pytest.mark.parametrize("cls", [hlv.Bunch6d, hlv.Bunch6dT])
def test_get_particle_lists_both_forms_when_called_without_an_index(cls):
    name = cls.__name__
    with pytest.raises(TypeError) as e:
        cls(2).get_particle()
    assert str(e.value) == (f"Wrong number or type of arguments for overloaded function '{name}_get_particle'.\n"
                            "  Possible C/C++ prototypes are:\n"
                            f"    {name}::get_particle(size_t) const\n"
                            f"    {name}::get_particle(size_t)\n")
