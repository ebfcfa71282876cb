"""Frames from Python: constructors, in-place composition and the axis getters."""
import math

import numpy as np
import pytest

import Halvetra as hlv

QUARTER_TURN_Z = (0, 0, 0, math.pi / 2, 0, 0)   # rotation of 90 degrees about z


def origin(frame):
    return frame.get_origin().ravel()


def test_a_frame_without_arguments_is_the_identity_placement():
    frame = hlv.Frame()
    assert np.array_equal(origin(frame), [0, 0, 0])
    assert np.array_equal(frame.get_nx(), [[1], [0], [0]])
    assert np.array_equal(frame.get_ny(), [[0], [1], [0]])
    assert np.array_equal(frame.get_nz(), [[0], [0], [1]])


def test_six_numbers_give_origin_and_angles():
    frame = hlv.Frame(1, 2, 3, math.pi / 2, 0, 0)
    assert np.array_equal(origin(frame), [1, 2, 3])
    assert np.allclose(frame.get_nx().ravel(), [0, 1, 0], atol=1e-15)
    assert np.allclose(frame.get_ny().ravel(), [-1, 0, 0], atol=1e-15)


@pytest.mark.parametrize("getter", ["get_origin", "get_nx", "get_ny", "get_nz"])
def test_getters_return_new_columns(getter):
    frame = hlv.Frame(1, 2, 3, 0.1, 0.2, 0.3)
    first, second = getattr(frame, getter)(), getattr(frame, getter)()
    assert first.shape == (3, 1) and first.dtype == np.float64
    first[:] = 99
    assert not np.shares_memory(first, second) and not np.any(second == 99)


def test_compose_then_remove_from_the_left():
    a = hlv.Frame(1, 0, 0, math.pi / 2, 0, 0)
    b = hlv.Frame(1, 0, 0, 0, 0, 0)
    nx_before = a.get_nx()
    a *= b
    assert np.allclose(origin(a), [1, 1, 0], atol=1e-15)
    assert np.array_equal(a.get_nx(), nx_before)
    a /= b
    assert np.allclose(origin(a), [0, 1, 0], atol=1e-15)
    assert np.array_equal(a.get_nx(), nx_before)


@pytest.mark.parametrize("operation", ["__imul__", "__itruediv__"])
def test_the_identity_leaves_a_frame_unchanged(operation):
    a = hlv.Frame(1, 2, 3, 0.3, -0.2, 0.1)
    expected = [a.get_origin(), a.get_nx(), a.get_ny(), a.get_nz()]
    a = getattr(a, operation)(hlv.Frame())
    assert all(np.array_equal(x, y) for x, y in zip([a.get_origin(), a.get_nx(), a.get_ny(), a.get_nz()], expected))


def test_a_frame_relative_to_itself_is_the_identity():
    a = hlv.Frame(1, 2, 3, 0.3, -0.2, 0.1)
    a /= a
    assert np.allclose(origin(a), [0, 0, 0], atol=1e-15)
    assert np.allclose(a.get_nx().ravel(), [1, 0, 0], atol=1e-15)


def test_composition_undoes_with_the_first_factor():
    a = hlv.Frame(1, -2, 0.5, 0.4, 0.3, -0.7)
    b = hlv.Frame(-3, 1, 2, -0.1, 0.2, 0.9)
    c = hlv.Frame(1, -2, 0.5, 0.4, 0.3, -0.7)
    c *= b
    c /= a
    for got, want in [(c.get_origin(), b.get_origin()), (c.get_nx(), b.get_nx()), (c.get_nz(), b.get_nz())]:
        assert np.allclose(got, want, atol=1e-12)
