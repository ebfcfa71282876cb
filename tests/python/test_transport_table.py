"""Transport tables filled and read from Python."""
import math

import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816


def bunch(xs, S=0.0):
    b = hlv.Bunch6d(len(xs))
    for p, x in zip(b, xs):
        p.mass, p.Q, p.N, p.Pc, p.x = PROTON, 1.0, 1.0, 100.0, x
    b.S = S
    return b


def test_a_new_or_cleared_table_reads_as_an_empty_array():
    t = hlv.TransportTable()
    assert t.get_transport_table().shape == (0, 0, 0)
    t.append(bunch([1.0]))
    t.clear()
    assert t.get_transport_table().shape == (0, 0, 0)


def test_single_bunches_give_one_matrix_of_the_default_columns():
    t = hlv.TransportTable()
    for S in (0.0, 1.0, 2.5):
        t.append(bunch([1.0, 3.0], S))
    m = t.get_transport_table()
    assert isinstance(m, np.ndarray) and m.dtype == np.float64
    assert m.shape == (3, 5)  # S, mean_x, mean_y, emitt_x, emitt_y
    assert list(m[:, 0]) == [0.0, 1.0, 2.5]
    assert list(m[:, 1]) == [2.0, 2.0, 2.0]


def test_beams_give_one_matrix_per_bunch_and_nan_where_a_sample_had_none():
    t = hlv.TransportTable(hlv.Beam(bunch([1.0])))
    two = hlv.Beam(bunch([1.0]))
    two.append(bunch([5.0], 4.0))
    t.append(two)
    m = t.get_transport_table("%S %mean_x")
    assert m.shape == (2, 2, 2)
    assert list(m[1, 1]) == [4.0, 5.0]
    assert all(math.isnan(v) for v in m[1, 0])


def test_a_bunch_without_alive_particles_adds_no_row_on_its_own():
    lost = bunch([1.0])
    lost[0].S_lost = 0.0
    t = hlv.TransportTable()
    t.append(lost)
    assert t.get_transport_table().shape == (0, 0, 0)
    t.append(hlv.Beam(lost))
    assert t.get_transport_table().shape[0] == 1


def test_appending_a_table_copies_it():
    t, u = hlv.TransportTable(), hlv.TransportTable()
    t.append(bunch([1.0]))
    u.append(bunch([2.0]))
    t.append(t)
    t.append(u)
    u.append(bunch([3.0]))
    assert list(t.get_transport_table("%mean_x")[:, 0]) == [1.0, 1.0, 2.0]
    assert u.get_transport_table("%mean_x").shape == (2, 1)


@pytest.mark.parametrize("argument", [None, 3, hlv.Particle()])
def test_append_refuses_what_is_no_bunch_beam_or_table(argument):
    with pytest.raises(TypeError, match="argument 2 of type 'Bunch6dT const &'") as e:
        hlv.TransportTable().append(argument)
    assert "TransportTable::append(TransportTable)\n    TransportTable::append(Beam const &)" in str(e.value)


def test_a_lattice_tracked_again_with_other_beams_gives_the_rows_of_a_fresh_lattice():
    # The rows' scratch is kept with the lattice between runs of small beams: a run with
    # fewer, more or other particles than the last must not see what that run left.
    def line():
        lat = hlv.Lattice()
        for k in range(4):
            lat.append(hlv.Quadrupole(0.2, 100.0, 1.5 if k % 2 else -1.5))
            lat.append(hlv.Drift(0.3))
        return lat

    rng = np.random.default_rng(7)
    fmt = "%S %mean_x %sigma_x %sigma_xp %emitt_x %emitt_y %n"
    reused = line()
    for n in (3000, 10, 5000, 1, 3000):
        xs = rng.normal(0.0, 1.0 + n / 1000.0, n)
        b = bunch(list(xs))
        reused.track(b)
        fresh = line()
        fresh.track(b)
        np.testing.assert_array_equal(reused.get_transport_table(fmt), fresh.get_transport_table(fmt))
