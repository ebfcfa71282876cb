"""RF field maps from Python: the constructors of the 3-D, r-z and on-axis maps, their
accessors, the RF base's phase and frequency, and a map tracked in a lattice."""
import math

import numpy as np
import pytest

import Halvetra as hlv

GEOMETRY = (-0.01, -0.02, 0.001, 0.001, 0.01)   # xa, ya, hx, hy, hz


def uniform_map(cls=hlv.RF_FieldMap, shape=(21, 41, 11), Ez=1e6, *extra):
    zero, ez = np.zeros(shape), np.full(shape, Ez)
    return cls(zero, zero, ez, zero, zero, zero, *GEOMETRY, -1, 1e9, 1, *extra)


@pytest.mark.parametrize("cls", [hlv.RF_FieldMap, hlv.RF_FieldMap_CINT])
def test_3d_map_forms_and_box(cls):
    m = uniform_map(cls)
    assert (m.get_nx(), m.get_ny(), m.get_nz()) == (21.0, 41.0, 11.0)
    assert isinstance(m.get_nx(), float)
    assert m.get_x0() == pytest.approx(-0.01) and m.get_x1() == pytest.approx(0.01)
    assert m.get_y0() == pytest.approx(-0.02) and m.get_y1() == pytest.approx(0.02)
    assert m.get_z0() == 0.0 and m.get_z1() == pytest.approx(0.1)
    assert m.get_nsteps() == 10
    assert (m.get_P_map(), m.get_P_actual()) == (1.0, 1.0)
    B = np.ones((4, 5, 6))
    magnetic = cls(math.nan, 0, 0, B, B, B, 0, 0, 0.01, 0.01, 0.01, -1, 1e9, 1)
    assert (magnetic.get_nx(), magnetic.get_ny(), magnetic.get_nz()) == (4.0, 5.0, 6.0)
    electric = cls(B, B, B, 1, 2, 3, 0, 0, 0.01, 0.01, 0.01, -1, 1e9, 1, 2e6)
    assert (electric.get_P_map(), electric.get_P_actual()) == (2e6, 1.0)
    default = cls()
    assert (default.get_nx(), default.get_hx(), default.get_length(), default.get_P_map()) == (1.0, 1.0, 0.0, 1.0)


def test_3d_map_refusals():
    a = np.ones((4, 4, 5))
    with pytest.raises(ValueError, match="shape of the first"):
        hlv.RF_FieldMap(a, a, np.ones((4, 4, 6)), a, a, a, 0, 0, 0.01, 0.01, 0.01, -1, 1e9, 1)
    with pytest.raises(ValueError, match="at least 4 nodes"):
        hlv.RF_FieldMap_CINT(*[np.ones((3, 4, 5))] * 6, 0, 0, 0.01, 0.01, 0.01, -1, 1e9, 1)
    with pytest.raises(TypeError, match="Expected a three-dimensional NumPy array"):
        hlv.RF_FieldMap(None, a, a, a, a, a, 0, 0, 0.01, 0.01, 0.01, -1, 1e9, 1)
    with pytest.raises(TypeError, match="Wrong number or type of arguments for overloaded function 'new_RF_FieldMap_CINT'"):
        hlv.RF_FieldMap_CINT(a, a, a, a, a, a, 0, 0, 0.01, 0.01, 0.01, -1, 1e9)


def test_3d_map_field_phase_and_arrays_are_copied():
    ez = np.full((3, 3, 11), 1e6)
    m = hlv.RF_FieldMap(np.zeros((3, 3, 11)), np.zeros((3, 3, 11)), ez, 0, 0, 0, -0.01, -0.01, 0.01, 0.01, 0.01,
                        -1, 1e9, 1)
    ez[:] = 0.0
    assert m.get_length() == pytest.approx(0.1)
    m.set_frequency(1e9)
    assert m.get_period() == pytest.approx(299.792458)
    m.set_t0(0.0)
    m.set_phid(90)
    assert m.get_phi() == pytest.approx(math.pi / 2)
    E, B = m.get_field(0, 0, 50, 0)
    assert E[2] == pytest.approx(0.0, abs=1e-6)
    Ec, Bc = m.get_field_complex(0, 0, 50, 0)
    assert Ec.dtype == np.complex128 and Ec.shape == (3,)
    assert Ec[2].imag == pytest.approx(1e6)
    Ea, Ba = m.get_field_abs(0, 0, 50, 60.0)
    assert np.all(Ea >= 0) and Ea[2] == pytest.approx(abs(m.get_field(0, 0, 50, 60.0)[0][2]))
    m.set_phid(450)
    assert m.get_phid() == pytest.approx(450.0)


def test_3d_map_setters():
    m = uniform_map()
    for value, stored in [(0.3, 1.0), (-7, -1.0), (0.0, 0.0), (-0.0, 0.0), (math.nan, -1.0)]:
        m.set_direction(value)
        assert m.get_direction() == stored
    m.set_hx(0.002)
    assert m.get_x1() == pytest.approx(0.03)
    m.set_xa(0.0)
    assert (m.get_x0(), m.get_x1()) == (0.0, pytest.approx(0.04))
    m.set_hz(0.002)
    assert m.get_z1() == pytest.approx(0.1) and m.get_length() == pytest.approx(0.1)
    m.set_z0(0.05)
    m.set_z1(0.25)
    assert m.get_length() == pytest.approx(0.2)
    m.set_static_Bfield(0, 0, 0.1)
    assert m.get_static_Bfield().ravel().tolist() == [0, 0, 0.1]
    assert m.is_cylindrical() is False
    m.set_cylindrical(True)
    assert m.is_cylindrical() is True


def test_3d_smoothing_keeps_a_constant():
    m = uniform_map(hlv.RF_FieldMap_CINT, (6, 6, 11), 2e6)
    m.set_t0(0.0)
    m.set_smooth(2.0)
    assert m.get_field(0.001, 0.002, 37.0, 0)[0][2] == pytest.approx(2e6, rel=1e-12)


def test_1d_map_constructor_getters_and_smoothing():
    m = hlv.RF_FieldMap_1d(np.ones(101), 0.01, -1, 1.3e9, 1)
    assert (m.get_nz(), m.get_hz(), m.get_length(), m.get_direction()) == (101.0, 0.01, pytest.approx(1.0), 1.0)
    assert (m.get_P_map(), m.get_P_actual()) == (1.0, 1.0)
    assert hlv.RF_FieldMap_1d(np.ones(101), 0.01, -1, 1.3e9, 1, 2e6).get_P_map() == 2e6
    assert m.get_frequency() == pytest.approx(1.3e9)
    assert m.get_period() == pytest.approx(230.6096, rel=1e-6)
    short = hlv.RF_FieldMap_1d(np.array([1.0, 0, 1, 0, 1]), 0.001, -1, 1e9, 1)
    assert short.get_z1() == pytest.approx(0.004)
    short.set_smooth(-1)
    assert short.get_Ez().real.tolist() == [1, 1, 0, 1, 1]
    assert short.get_Ez().dtype == np.complex128
    short.set_smooth(0)
    assert short.get_Ez().real.tolist() == [1, 0, 1, 0, 1]
    d = hlv.RF_FieldMap_1d()
    assert (d.get_nz(), d.get_hz(), d.get_length(), d.get_P_map()) == (4.0, 0.0, 0.0, 0.0)
    for n in range(1, 5):
        with pytest.raises(TypeError, match="new_RF_FieldMap_1d"):
            hlv.RF_FieldMap_1d(*([np.ones(5)] + [0.01] * (n - 1)))
    with pytest.raises(ValueError, match="at least 4 nodes"):
        hlv.RF_FieldMap_1d_CINT(np.ones(3), 0.01, -1, 1e9, 1)


def test_2d_map_forms_and_quadrature():
    m = hlv.RF_FieldMap_2d(*[np.ones((150, 30))] * 4, 0.001, 0.01, -1, 1e9, 1)
    assert (m.get_nz(), m.get_nr(), m.get_length()) == (150.0, 30.0, pytest.approx(1.49))
    m.set_t0(0.0)
    # four real maps: B a quarter period behind E
    assert m.get_field(2.0, 0.0, 100.0, 0.0)[1][1] == pytest.approx(0.0, abs=1e-12)
    assert m.get_field(2.0, 0.0, 100.0, m.get_period() / 4)[1][1] == pytest.approx(-1.0)
    magnetic = hlv.RF_FieldMap_2d(math.nan, 0, np.ones((10, 5)), np.ones((10, 5)), 0.001, 0.01, -1, 1e9, 1)
    assert (magnetic.get_nz(), magnetic.get_nr(), magnetic.get_P_actual()) == (10.0, 5.0, 1.0)
    electric = hlv.RF_FieldMap_2d_CINT(np.ones((10, 5)), np.ones((10, 5)), 0, 0, 0.001, 0.01, -1, 1e9, 1)
    assert electric.get_nsteps() == 9
    d = hlv.RF_FieldMap_2d()
    assert (d.get_nz(), d.get_hr(), d.get_P_map()) == (1.0, 1.0, 1.0)
    m.set_hr(0.002)
    assert m.get_hr() == 0.002
    m.set_z0(0.2)
    m.set_length(-1)
    assert m.get_length() == pytest.approx(1.29)
    with pytest.raises(ValueError):
        hlv.RF_FieldMap_2d(np.ones((10, 5)), np.ones((10, 6)), 0, 0, 0.001, 0.01, -1, 1e9, 1)
    with pytest.raises(TypeError, match="Expected a two-dimensional NumPy array"):
        hlv.RF_FieldMap_2d(0, 0, np.ones((10, 5, 2)), np.ones((10, 5)), 0.001, 0.01, -1, 1e9, 1)


def test_rf_field_functions_refuse_other_elements():
    with pytest.raises(TypeError, match="RF_Field"):
        hlv.RF_Field.get_phi(hlv.Drift(1.0))


def test_single_cell_gains_its_energy_in_a_lattice():
    f, E0, n = 1.3e9, 1e7, 201
    L = 299792458.0 / f / 2   # m
    cell = hlv.RF_FieldMap_1d_CINT(E0 * np.sin(np.pi * np.arange(n) / (n - 1)), L / (n - 1), -1, f, 1)
    cell.set_phid(20.0)
    lattice = hlv.Lattice()
    lattice.append_ref(cell)
    bunch = hlv.Bunch6d(938.272, 1.0, 1.0, np.array([[0, 0, 0, 0, 0, 1e6]], dtype=float))
    out = lattice.track(bunch)
    gain = out.get_phase_space("%Pc")[0, 0] - 1e6
    # autophase put the cell on crest at phase 0; the phase set stays and is used in tracking
    assert cell.get_phid() == pytest.approx(20.0)
    assert gain == pytest.approx(E0 * L / 2 / 1e6 * math.cos(math.radians(20.0)), rel=1e-3)
