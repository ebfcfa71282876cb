import math

import numpy as np
import pytest

import Halvetra as hlv


def numbered(rows, cols):
    """Row i holds 10 i + j + 1 in column j."""
    return 10.0 * np.arange(rows)[:, None] + np.arange(cols)[None, :] + 1.0


def marked_bunch():
    """Three particles whose every kept field differs from the defaults."""
    b = hlv.Bunch6d(3)
    for p in b:
        p.mass, p.Q, p.N, p.lifetime, p.S_lost, p.Sx = 2, 3, 4, 5, 3.5, 0.5
        p.set_id(99)
    return b


def errors_of(capfd, call):
    """The result of call() and what it wrote on the error stream.  An unrelated line is
    written first, so that the stream's repeated-line filter cannot drop the call's line."""
    hlv.Bunch6d(np.zeros((1, 8))).get_phase_space("%_")
    capfd.readouterr()
    result = call()
    return result, capfd.readouterr().err


# Bunch6d matrix constructor: columns -> (N, id of row 1) or the refusal.
@pytest.mark.parametrize("cols, N, id1, refusal", [
    (7, None, None, "Bunch6d() requires an 8-. 9- or 10-column matrix as an input, got a 2 x 7 matrix"),
    (8, 1, 1, ""),
    (9, 19, 1, ""),
    (10, 19, 20, ""),
    (11, 19, 20, ""),
])
def test_bunch6d_matrix_constructor_layouts(capfd, cols, N, id1, refusal):
    if refusal:
        with pytest.raises(ValueError) as e:
            hlv.Bunch6d(numbered(2, cols), 2.0)
        assert str(e.value) == refusal
        return
    b, err = errors_of(capfd, lambda: hlv.Bunch6d(numbered(2, cols), 2.0))
    assert err == "" and b.S == 2.0
    p = b[1]
    assert (p.x, p.xp, p.t, p.Pc, p.mass, p.Q) == (11, 12, 15, 16, 17, 18)
    assert (p.N, p.get_id()) == (N, id1) and p.is_valid()


# Bunch6d.set_phase_space: columns -> (N, S_lost, id of row 1) afterwards.
@pytest.mark.parametrize("cols, N, S_lost, id1, refusal", [
    (5, 4, 3.5, 99, "Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column "
                    "matrix as an input, got a 2 x 5 matrix"),
    (6, 4, 3.5, 1, ""),
    (7, 4, 3.5, 17, ""),
    (8, 1, math.nan, 1, ""),
    (9, 19, math.nan, 1, ""),
    (10, 19, 20, 1, ""),
    (11, 19, 20, 21, ""),
])
def test_bunch6d_set_phase_space_layouts(capfd, cols, N, S_lost, id1, refusal):
    b = marked_bunch()
    if refusal:
        with pytest.raises(ValueError) as e:
            b.set_phase_space(numbered(2, cols))
        assert str(e.value) == refusal
    else:
        result, err = errors_of(capfd, lambda: b.set_phase_space(numbered(2, cols)))
        assert result is None and err == ""
    assert len(b) == (3 if refusal else 2)
    p = b[1]
    assert p.x == (0 if refusal else 11)
    assert p.N == N and p.get_id() == id1
    assert p.S_lost == S_lost or (math.isnan(S_lost) and math.isnan(p.S_lost))
    assert (p.lifetime, p.Sx) == (5, 0.5)


# Bunch6dT matrix constructor: columns -> (N, t0, id of row 1), bunch time.
@pytest.mark.parametrize("cols, N, t0, id1, t", [
    (8, 1, -math.inf, 1, 0.0),
    (9, 19, -math.inf, 1, 0.0),
    (10, 19, 20, 1, 10.0),
    (11, 19, 20, 21, 10.0),
])
def test_bunch6dT_matrix_constructor_layouts(cols, N, t0, id1, t):
    b = hlv.Bunch6dT(numbered(2, cols))
    p = b[1]
    assert (p.X, p.Px, p.Z, p.Pz, p.mass, p.Q) == (11, 12, 15, 16, 17, 18)
    assert (p.N, p.t0, p.get_id(), b.t) == (N, t0, id1, t)
    assert p.t1 == math.inf and math.isnan(p.t_lost)


def test_bunch6dT_layout_errors_raise_with_the_message_and_keep_the_bunch():
    with pytest.raises(ValueError) as e:
        hlv.Bunch6dT(numbered(2, 7))
    assert str(e.value) == ("Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix "
                            "as an input, got a 2 x 7 matrix")
    b = hlv.Bunch6dT(numbered(3, 10))
    b[0].t1 = 9.0
    for bad, shape in ((numbered(1, 8), "1 x 8"), (numbered(1, 5), "1 x 5"), (3.0, "1 x 1")):
        with pytest.raises(ValueError) as e:
            b.set_phase_space(bad)
        assert str(e.value) == "Bunch6dT::set_phase_space() requires a 6-column matrix as an input, got a %s matrix" % shape
    assert len(b) == 3 and b[1].X == 11
    b.set_phase_space(numbered(2, 7))
    assert len(b) == 2 and b[1].get_id() == 17 and b[1].t0 == 20 and b[0].t1 == 9 and b.t == 10
    for make, text in ((hlv.Bunch6d, "Bunch6d() requires a 6- or 7-column matrix for its "
                                     "initialization, got a 4 x 8 matrix"),
                       (hlv.Bunch6dT, "Bunch6dT() requires a 6- or 7-column matrix for its "
                                      "initialization, got a 4 x 8 matrix")):
        with pytest.raises(ValueError) as e:
            make(1.0, 1e10, 1.0, numbered(4, 8))
        assert str(e.value) == text


def test_species_constructors():
    b = hlv.Bunch6d(938.0, 1e10, 1.0, numbered(4, 6))
    assert len(b) == 4 and b.S == 0 and b[3].N == 2.5e9 and b[3].mass == 938.0
    bt = hlv.Bunch6dT(0.511, 10.0, -1.0, numbered(2, 7))
    assert bt[1].get_id() == 17 and bt[1].N == 5 and bt[1].Q == -1 and bt.t == 0


def test_id_columns_are_truncated_and_clamped():
    M = numbered(6, 10)
    M[:, 9] = [5.9, -2.7, math.nan, 1e10, -1e10, math.inf]
    b = hlv.Bunch6d(M)
    assert [p.get_id() for p in b] == [5, -2, 2, 2**31 - 1, -2**31, 2**31 - 1]


def test_matrix_arguments():
    b = hlv.Bunch6d(1.0, 1.0, 1.0, numbered(3, 6))
    b.set_phase_space(np.arange(6.0))                    # one dimension: one row
    assert len(b) == 1 and b[0].Pc == 5
    b.set_phase_space(numbered(6, 2).T)                  # a transposed view, logical order
    assert len(b) == 2 and (b[1].x, b[1].xp) == (2, 12)
    b.set_phase_space(numbered(2, 6).astype(np.float32))
    assert b[1].Pc == 16
    b.set_phase_space(numbered(2, 6).astype(np.int64)[:, :])
    assert b[1].x == 11
    with pytest.raises(TypeError):
        b.set_phase_space([[1, 2, 3, 4, 5, 6]])
    with pytest.raises(ValueError):
        b.set_phase_space(np.zeros((2, 6, 1)))
    M = numbered(2, 6)
    b.set_phase_space(M)
    M[:] = 0                                             # the bunch keeps its copy
    assert b[1].x == 11


def test_a_number_is_a_one_by_one_matrix_that_the_bunch_refuses():
    b = hlv.Bunch6d(1.0, 1.0, 1.0, numbered(3, 6))
    with pytest.raises(ValueError, match=r"^Bunch6d::set_phase_space\(\) .* got a 1 x 1 matrix$"):
        b.set_phase_space(2.0)
    assert len(b) == 3


def make_bunch(rows):
    """Bunch6d of (x, xp, t) rows at P = 10 MeV/c, m = 1 MeV/c^2."""
    M = np.zeros((len(rows), 8))
    M[:, [0, 1, 4]] = rows
    M[:, 5], M[:, 6], M[:, 7] = 10, 1, -1
    return hlv.Bunch6d(M)


def test_get_phase_space_shapes():
    assert hlv.Bunch6d().get_phase_space().shape == (0, 0)
    assert hlv.Bunch6dT().get_phase_space("%X").shape == (0, 0)
    b = make_bunch([(1, 2, 3)])
    assert b.get_phase_space().tolist() == [[1, 2, 0, 0, 3, 10]]
    b = make_bunch([(1, 0, 0), (2, 0, 0), (3, 0, 0)])
    b[1].S_lost = 0.5
    assert b.get_phase_space("%x").shape == (2, 1)
    everything = b.get_phase_space("%x 5 %y", "all")
    assert everything.shape == (3, 3)
    assert np.isnan(everything[1, [0, 2]]).all() and everything[1, 1] == 5
    assert b.get_phase_space("%x 0 %y 7").tolist() == [[1, 0, 0], [3, 0, 0]]
    assert b.get_phase_space("no token").shape == (2, 0)
    bt = hlv.Bunch6dT(b)
    assert bt.get_phase_space().shape == (2, 6)


def test_rf_phase_of_the_deg_token():
    b = make_bunch([(0, 0, 0), (0, 0, 100), (0, 0, -100)])
    deg = b.get_phase_space("%deg@1000")[:, 0]
    assert deg[1] == pytest.approx(120.0831, abs=5e-5)
    assert deg[2] == pytest.approx(-120.0831, abs=5e-5)


def test_unknown_tokens_are_reported_once_per_call_and_keep_their_columns(capfd):
    b = make_bunch([(1, 0, 0), (2, 0, 0)])
    m, err = errors_of(capfd, lambda: b.get_phase_space("%foo %bar %x 2.5 %xp %baz"))
    assert err == "error: unknown identifier '%foo'\n"
    assert m.shape == (2, 6) and np.isnan(m[:, [0, 1, 5]]).all()
    assert m[:, 2:5].tolist() == [[1, 2.5, 0], [2, 2.5, 0]]
    m, err = errors_of(capfd, lambda: b.get_phase_space("%1.5 %x"))
    assert err == "error: unknown identifier '%1.5'\n"
    assert np.isnan(m[:, 0]).all() and m[:, 1].tolist() == [1, 2]


def test_text_arguments_must_be_str():
    b = make_bunch([(1, 0, 0)])
    for bad in (None, b"%x", 3):
        with pytest.raises(TypeError, match="argument 2 of type 'char const \\*'"):
            b.get_phase_space(bad)
    with pytest.raises(TypeError, match="argument 3 of type 'char const \\*'"):
        b.get_phase_space("%x", None)


@pytest.mark.parametrize("lost", [[], [0, 5, 6, 39_999], list(range(40_000))])
def test_phase_space_rows_are_the_same_on_any_thread_count(capfd, lost):
    """One thread counts the alive rows while it writes them; more count them first."""
    rng = np.random.default_rng(5)
    M = np.column_stack([rng.normal(size=(40_000, 5)), 100 + rng.normal(size=40_000),
                         np.full((40_000, 2), [0.511, -1.0])])
    bunch = hlv.Bunch6d(M)
    for k in lost:
        bunch[k].lost_at(1.0)
    results = {}
    saved = hlv.cvar.number_of_threads
    try:
        for threads in (1, 3):
            hlv.cvar.number_of_threads = threads
            results[threads] = [bunch.get_phase_space(f) for f in ("%x %xp %y %yp %t %Pc", "%E %x", "")]
    finally:
        hlv.cvar.number_of_threads = saved
    capfd.readouterr()
    alive = np.delete(M, lost, axis=0)
    assert np.array_equal(results[1][0], alive[:, :6]) if len(alive) else results[1][0].shape == (0, 0)
    for one, three in zip(results[1], results[3]):
        assert one.shape == three.shape and np.array_equal(one, three)
