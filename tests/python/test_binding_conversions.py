"""numpy arrays <-> the library's matrices and vectors: shapes, layouts and element types."""
import threading

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat

BASE = np.arange(1.0, 13.0).reshape(3, 4)
# Phase spaces (x, xp, y, yp, t, Pc): one particle per row, Pc positive.
PHASE = np.arange(1.0, 25.0).reshape(4, 6)
WIDE = np.arange(1.0, 97.0).reshape(8, 12)
LARGE = np.abs(np.random.default_rng(7).standard_normal((200_000, 6))) + 1.0  # copied on the pool


def through_a_bunch(array):
    """The matrix `array` given to a bunch and read back: both row copies."""
    bunch = hlv.Bunch6d()
    bunch.set_phase_space(array)
    return bunch.get_phase_space()


@pytest.mark.parametrize("array", [
    PHASE,
    np.asfortranarray(PHASE),
    np.ascontiguousarray(PHASE.T).T,
    WIDE[::2, ::-2],
    np.arange(1.0, 13.0)[::2],
    PHASE.astype(np.int64),
    PHASE.astype(np.float32),
    np.ones((3, 6), dtype=bool),
    PHASE.astype(">f8"),
    LARGE,
    np.asfortranarray(LARGE),
    np.abs(np.random.default_rng(3).standard_normal((400_000, 12)))[::-2, 1::2] + 1.0,
], ids=["C", "F", "transposed", "strided-reversed", "1-D-strided", "int64", "float32", "bool",
        "big-endian", "large-C", "large-F", "large-strided"])
def test_matrix_round_trips_are_exact_in_any_layout(array):
    result = through_a_bunch(array)
    expected = np.atleast_2d(np.asarray(array, dtype=np.float64))
    assert result.dtype == np.float64 and result.flags.c_contiguous
    assert result.shape == expected.shape
    assert np.array_equal(result, expected)


# Rows (x, xp, y, yp, t, Pc, mass, Q, N, id) of whole numbers, so that every element type
# below holds them exactly.
SPECIES = np.column_stack([np.arange(1.0, 25.0).reshape(4, 6), np.full((4, 3), [1.0, -1.0, 2.0]),
                           [7.0, 5.0, 3.0, 1.0]])


@pytest.mark.parametrize("array", [
    SPECIES,
    np.asfortranarray(SPECIES),
    np.repeat(SPECIES, 2, axis=1)[::-1, ::2][::-1],
    SPECIES.astype(">f8"),
    SPECIES.astype(np.int64),
    SPECIES[1],
    SPECIES[:0],
], ids=["C", "F", "strided", "big-endian", "int64", "1-D", "no-rows"])
@pytest.mark.parametrize("make", [hlv.Bunch6d, hlv.Bunch6dT])
def test_bunches_from_a_matrix_read_any_layout(make, array):
    """A contiguous float64 array is read in place, any other is converted first: the
    particles are the rows either way."""
    expected = np.atleast_2d(np.asarray(array, dtype=np.float64))
    bunch = make(array)
    if isinstance(bunch, hlv.Bunch6d):
        rows = [[p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.mass, p.Q, p.N] for p in bunch]
        ids = [p.get_id() for p in bunch]
        assert np.array_equal(np.reshape(rows, (-1, 9)), expected[:, :9])
        assert ids == list(expected[:, 9])
    else:
        rows = [[p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.mass, p.Q, p.N, p.t0] for p in bunch]
        ids = [p.get_id() for p in bunch]
        assert np.array_equal(np.reshape(rows, (-1, 10)), expected[:, :10])
        assert ids == list(range(len(expected)))


@pytest.mark.parametrize("value, shape", [
    (np.arange(6.0), (1, 6)), (np.zeros((5, 6)), (5, 6)), (2.5, (1, 1)), (np.float32(2.5), (1, 1)),
    (7, (1, 1)), (np.zeros((0, 3)), (0, 3)), (np.zeros((3, 0)), (3, 0)), (np.zeros(0), (1, 0)),
])
def test_matrix_shapes(value, shape):
    result = flat._testing_matrix(value)
    assert result.shape == shape
    assert np.array_equal(result, np.broadcast_to(np.asarray(value, dtype=float), shape))


def test_matrix_results_keep_two_dimensions():
    assert hlv.randu(0, 3).shape == (0, 3)
    assert hlv.randu(1, 3).shape == (1, 3)


def test_a_read_only_array_is_read_and_left_alone():
    array = PHASE.copy()
    array.flags.writeable = False
    assert np.array_equal(through_a_bunch(array), PHASE)
    assert np.array_equal(array, PHASE)


def test_results_share_nothing_with_the_argument_or_the_object():
    array = PHASE.copy()
    bunch = hlv.Bunch6d()
    bunch.set_phase_space(array)
    array[0, 0] = -1.0
    result = bunch.get_phase_space()
    assert result[0, 0] == 1.0
    result[0, 0] = -2.0
    assert bunch.get_phase_space()[0, 0] == 1.0


@pytest.mark.parametrize("k, shape", [(0, (0, 0, 0)), (1, (3, 4)), (3, (3, 3, 4))])
def test_lists_of_matrices(k, shape):
    result = flat._testing_matrices(BASE, k)
    assert result.shape == shape
    if k:
        assert np.array_equal(result.reshape(-1, 3, 4), np.broadcast_to(BASE, (k, 3, 4)))


def test_large_lists_of_matrices_are_copied_whole():
    result = flat._testing_matrices(LARGE[:5000], 9)
    assert result.shape == (9, 5000, 6)
    assert all(np.array_equal(m, LARGE[:5000]) for m in result)


@pytest.mark.parametrize("value, expected", [
    (np.arange(3.0), [0, 1, 2]), (np.arange(3.0).reshape(3, 1), [0, 1, 2]),
    (np.arange(3.0).reshape(1, 3), [0, 1, 2]), (np.arange(3), [0, 1, 2]), (2.5, [2.5]),
    (np.zeros(0), []), (BASE[::-1, 2], [11, 7, 3]),
])
def test_vectornd_arguments_and_column_results(value, expected):
    result = flat._testing_vectornd(value)
    assert result.shape == (len(expected), 1)
    assert np.array_equal(result.ravel(), expected)


def test_a_matrix_given_as_std_vector_is_read_row_after_row():
    for array in (BASE, np.asfortranarray(BASE), BASE[:, ::-1]):
        assert np.array_equal(flat._testing_vector(array).ravel(), array.ravel(order="C"))


@pytest.mark.parametrize("value, expected", [
    (np.array([1 + 2j, 3j]), [1 + 2j, 3j]), (np.arange(2), [0, 1]), (2.5, [2.5]), (1 - 1j, [1 - 1j]),
    (np.array([[1j, 2], [3, 4j]]), [1j, 2, 3, 4j]),
])
def test_complex_vectors(value, expected):
    result = flat._testing_complex_vector(value)
    assert result.dtype == np.complex128 and result.shape == (len(expected), 1)
    assert np.array_equal(result.ravel(), expected)


@pytest.mark.parametrize("beta", [
    np.array([0.0, 0.0, 0.6]), np.array([[0.0], [0.0], [0.6]]), np.array([[0.0, 0.0, 0.6]]),
    np.array([0.6, 7.0, 0.0, 9.0, 0.0])[::-2], np.array([0, 0, 0.6], dtype=np.float32),
], ids=["1-D", "column", "row", "strided-reversed", "float32"])
def test_three_vectors_are_read_along_their_long_axis(beta):
    gb = 0.6 / np.sqrt(1 - 0.6**2)
    m = hlv.lorentz_boost_matrix(beta)
    assert m.shape == (4, 4) and m.dtype == np.float64
    assert np.allclose(m[[0, 0, 3], [1, 3, 0]], [0, -gb, -gb], rtol=1e-6, atol=0)


def test_a_number_stands_for_a_vector_of_equal_components():
    assert np.array_equal(hlv.lorentz_boost_matrix(0), np.eye(4))
    assert np.array_equal(hlv.lorentz_boost_matrix(np.float64(0)), np.eye(4))
    four = hlv.lorentz_boost(0, 2.5)
    assert four.shape == (4, 1) and np.array_equal(four.ravel(), [2.5] * 4)


def test_four_vectors_and_fixed_matrices():
    assert np.array_equal(hlv.lorentz_boost(np.zeros(3), np.arange(4).reshape(1, 4)),
                          np.arange(4.0).reshape(4, 1))
    assert np.array_equal(hlv.lorentz_boost_matrix(np.zeros((3, 1))), np.eye(4))


def test_conversions_from_several_python_threads_at_once():
    errors = []

    def convert():
        try:
            for _ in range(5):
                assert np.array_equal(through_a_bunch(LARGE), LARGE)
        except Exception as e:  # reported below; a thread cannot fail the test itself
            errors.append(e)

    threads = [threading.Thread(target=convert) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert not errors


CUBE = np.arange(24.0).reshape(2, 3, 4)


@pytest.mark.parametrize("array", [CUBE, np.asfortranarray(CUBE), CUBE[:, ::-1, ::2], CUBE.astype(np.int32),
                                   np.zeros((0, 2, 3))],
                         ids=["C", "F", "strided", "int32", "empty"])
def test_three_dimensional_meshes_keep_numpy_axes_as_mesh_indices(array):
    result = flat._testing_mesh3d(array)
    assert result.shape == array.shape and result.dtype == np.float64
    assert np.array_equal(result, array)


def test_one_and_two_dimensional_and_complex_meshes():
    assert np.array_equal(flat._testing_mesh1d(np.arange(5)[::-1]), [4, 3, 2, 1, 0])
    assert np.array_equal(flat._testing_mesh2d(BASE.T), BASE.T)
    complex_cube = CUBE * (1 + 2j)
    result = flat._testing_complex_mesh3d(complex_cube)
    assert result.dtype == np.complex128 and np.array_equal(result, complex_cube)
    assert np.array_equal(flat._testing_complex_mesh1d(np.arange(3)), [0, 1, 2])


@pytest.mark.parametrize("function, value, error, text", [
    ("_testing_mesh1d", [1.0, 2.0], TypeError, "Expected a one-dimensional NumPy array"),
    ("_testing_mesh2d", 2.0, TypeError, "Expected a two-dimensional NumPy array"),
    ("_testing_complex_mesh3d", None, TypeError, "Expected a three-dimensional NumPy array"),
    ("_testing_mesh1d", CUBE, ValueError, "object too deep for desired array"),
    ("_testing_mesh3d", BASE, ValueError, "object of too small depth for desired array"),
    ("_testing_mesh3d", CUBE * 1j, TypeError,
     "Cannot cast array data from dtype('complex128') to dtype('float64') according to the rule 'safe'"),
])
def test_mesh_arguments_that_are_refused(function, value, error, text):
    with pytest.raises(error) as raised:
        getattr(flat, function)(value)
    assert type(raised.value) is error and str(raised.value) == text


def test_the_dimensions_of_a_complex_mesh_choose_the_overload():
    assert flat._testing_complex_mesh_rank(np.zeros((2, 2))) == 2
    assert flat._testing_complex_mesh_rank(np.zeros((2, 2, 2), complex)) == 3
    # the last candidate is converted untested: numpy's ValueError stands as it is
    with pytest.raises(ValueError) as raised:
        flat._testing_complex_mesh_rank(np.zeros(2))
    assert str(raised.value) == "object of too small depth for desired array"
