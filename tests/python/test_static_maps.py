"""Static field maps from Python: the constructors of the 3-D, r-z and on-axis maps with
their argument forms, the potentials computed from field components, geometry accessors,
smoothing, and tracking through a map."""
import math

import numpy as np
import pytest

import Halvetra as hlv

nan = float("nan")


def test_electric_map_constructor_forms_and_geometry():
    e = hlv.Static_Electric_FieldMap()
    assert (e.get_nx(), e.get_hx(), e.get_z0(), e.get_length()) == (4.0, 1.0, 0.0, 3.0)
    e = hlv.Static_Electric_FieldMap(np.zeros((10, 20, 30)))
    assert (e.get_nx(), e.get_ny(), e.get_nz(), e.get_length(), e.get_nsteps()) == (10, 20, 30, 29.0, 29)
    e = hlv.Static_Electric_FieldMap(np.zeros((10, 20, 30)), 0, 0, 0.001, 0.001, 0.001, 0.5)
    assert (e.get_z1(), e.get_length()) == (0.5, 0.5)
    assert e.get_x1() == pytest.approx(0.010, abs=1e-15)
    e.set_z0(0.002)
    e.set_length(-1)
    assert e.get_length() == pytest.approx(0.027, abs=1e-15)
    e.set_hx(0.002)
    assert e.get_hx() == 0.002
    with pytest.raises(TypeError, match="Expected a three-dimensional NumPy array"):
        hlv.Static_Electric_FieldMap([[[0.0]]])
    with pytest.raises(TypeError, match="in method 'new_Static_Electric_FieldMap', argument 2 of type 'double'"):
        hlv.Static_Electric_FieldMap(np.zeros((4, 4, 4)), "x")


def test_electric_map_from_components_round_trips_a_periodic_potential():
    N, h = 8, 0.002   # m
    i = np.arange(N)
    X, Y, Z = np.meshgrid(i * h, i * h, i * h, indexing="ij")
    k = 2 * np.pi / (N * h)
    phi = 2.0 * np.sin(k * X) * np.cos(k * Z)
    Ex = -2.0 * k * np.cos(k * X) * np.cos(k * Z)   # V/m with lengths in m
    Ez = 2.0 * k * np.sin(k * X) * np.sin(k * Z)
    Ey = np.zeros_like(Ex)
    e = hlv.Static_Electric_FieldMap(Ex, Ey, Ez, 0, 0, h, h, h)
    np.testing.assert_allclose(e.get_Phi(), phi, atol=1e-9)
    e.set_Ex_Ey_Ez(Ex + 5.0, Ey, Ez)
    np.testing.assert_allclose(e.get_Phi(), phi, atol=1e-9)
    E, B = e.get_field(3.3, 4.1, 6.0, 0.0)
    assert E[0] == pytest.approx(5.0 - 2.0 * k * math.cos(k * 3.3e-3) * math.cos(k * 6e-3), abs=0.05 * 2 * k)
    with pytest.raises(ValueError, match="equal sizes"):
        e.set_Ex_Ey_Ez(Ex, Ey[:, :, :4], Ez, 1.0)
    np.testing.assert_allclose(e.get_Phi(), phi, atol=1e-9)   # a refused call changes nothing


def test_magnetic_map_dispatches_potentials_and_components_by_the_fourth_argument():
    A = np.zeros((4, 4, 4))
    PhiM = np.fromfunction(lambda i, j, k: 1000.0 * 0.5 * 2.0 * i, (4, 4, 4))   # T um, g = 0.5 T, hx = 2 mm
    m = hlv.Static_Magnetic_FieldMap(A, A, A, PhiM, 0, 0, 0.002, 0.001)   # potentials, hz = 1 m
    assert (m.get_hx(), m.get_hy(), m.get_hz()) == (0.002, 0.001, 1.0)
    np.testing.assert_allclose(m.get_PhiM(), PhiM, rtol=1e-15)
    B = m.get_field(2.5, 1.5, 1500.0, 0.0)[1]
    np.testing.assert_allclose(B, [-0.5, 0, 0], atol=1e-14)
    Bz = np.full((6, 6, 6), 1.5)
    for fourth in (0, np.float64(0.0), 0.0):
        m = hlv.Static_Magnetic_FieldMap(np.zeros((6, 6, 6)), np.zeros((6, 6, 6)), Bz, fourth, 0, 0.001, 0.001, 0.001)
        np.testing.assert_allclose(m.get_field(1.0, 1.0, 2.0, 0.0)[1], [0, 0, 1.5], atol=1e-12)
        np.testing.assert_allclose(m.get_Ax(), 0.0, atol=1e-9)
    assert m.get_field(6.0, 1.0, 2.0, 0.0)[1].tolist() == [0, 0, 0]
    for cutoff in (0.0, -1.0, nan):   # boundary integrals
        boundary = hlv.Static_Magnetic_FieldMap(np.zeros((6, 6, 6)), np.zeros((6, 6, 6)), Bz, 0, 0, 0.001, 0.001, 0.001, -1, cutoff)
        assert np.all(boundary.get_PhiM() == 0.0)
        assert np.any(boundary.get_Ax() != 0.0)
    with pytest.raises(ValueError, match="equal sizes"):
        hlv.Static_Magnetic_FieldMap(A, A, np.zeros((4, 4, 5)), PhiM)
    with pytest.raises(TypeError, match="Expected a three-dimensional NumPy array"):
        hlv.Static_Magnetic_FieldMap(A, A, A, 1.0, 0, 0, 1)
    assert hlv.Static_Magnetic_FieldMap().get_length() == 3.0


def test_magnetic_map_nan_component_marks_its_node():
    Bz = np.full((5, 5, 5), 1.0)
    Bz[2, 2, 2] = nan
    m = hlv.Static_Magnetic_FieldMap(np.zeros((5, 5, 5)), np.zeros((5, 5, 5)), Bz, 0, 0, 0.001, 0.001, 0.001)
    assert math.isnan(Bz[2, 2, 2])
    assert math.isnan(m.get_Az()[2, 2, 2]) and not math.isnan(m.get_Az()[0, 0, 0])


def test_on_axis_map_forms_smoothing_and_static_field():
    m = hlv.Static_Magnetic_FieldMap_1d(np.ones(501), 0.001)
    assert (m.get_nz(), m.get_hz(), m.get_length(), m.get_nsteps()) == (501, 0.001, pytest.approx(0.5), 500)
    assert hlv.Static_Magnetic_FieldMap_1d(np.ones(501), 0.001, 0.2).get_length() == 0.2
    d = hlv.Static_Magnetic_FieldMap_1d_CINT()
    assert (d.get_nz(), d.get_hz(), d.get_length()) == (4.0, 1.0, 0.0)
    assert d.get_field(0.0, 0.0, 0.0, 0.0)[1].tolist() == [0.0, 0.0, 0.0]
    with pytest.raises(TypeError, match="Static_Magnetic_FieldMap_1d"):
        hlv.Static_Magnetic_FieldMap_1d(np.ones(4))
    with pytest.raises(TypeError, match="Expected a one-dimensional NumPy array"):
        hlv.Static_Magnetic_FieldMap_1d([1.0, 2.0], 0.001)
    s = hlv.Static_Magnetic_FieldMap_1d(np.array([0, 0, 4, 0, 0.0]), 0.001)
    s.set_smooth(-1)
    assert s.get_field(0, 0, 1.0, 0)[1][2] == 2.0
    s.set_smooth(0)
    assert s.get_field(0, 0, 1.0, 0)[1][2] == 0.0
    s.set_static_Bfield(0.1, 0.2, 0.3)
    assert s.get_static_Bfield().ravel().tolist() == [0.1, 0.2, 0.3]
    np.testing.assert_allclose(s.get_field(0, 0, 2.0, 0)[1], [0.1, 0.2, 4.3])
    c = hlv.Static_Magnetic_FieldMap_1d_CINT(np.ones(16), 0.001)
    c.set_smooth(2)
    assert c.get_field(0, 0, 0.0, 0)[1][2] == pytest.approx(0.641, abs=5e-4)


def test_rz_map_forms_and_field():
    Br = np.zeros((201, 21))
    Bz = np.ones((201, 21))
    m = hlv.Static_Magnetic_FieldMap_2d(Br, Bz, 0.001, 0.002)
    assert (m.get_nz(), m.get_nr(), m.get_hr(), m.get_hz()) == (201, 21, 0.001, 0.002)
    assert m.get_length() == pytest.approx(0.4)
    d = hlv.Static_Magnetic_FieldMap_2d()
    assert (d.get_nz(), d.get_nr(), d.get_hr(), d.get_length()) == (4.0, 4.0, 1.0, 0.0)
    assert d.get_field(1.0, 0.0, 0.0, 0.0)[1].tolist() == [0.0, 0.0, 0.0]
    with pytest.raises(TypeError, match="in method 'new_Static_Magnetic_FieldMap_2d', argument 4 of type 'double'"):
        hlv.Static_Magnetic_FieldMap_2d(Br, Bz, 0.001, "x")
    with pytest.raises(ValueError, match="same shape"):
        hlv.Static_Magnetic_FieldMap_2d(Br, Bz[:, :5], 0.001, 0.002)
    r = np.fromfunction(lambda i, j: 0.01 * j, (11, 6))
    c = hlv.Static_Magnetic_FieldMap_2d_CINT(r.T.copy().T, np.ones((11, 6)), 0.001, 0.001)
    B = c.get_field(3.0, 4.0, 5.0, 0.0)[1]
    assert B[0] / B[1] == pytest.approx(0.75)
    Br_view = np.ones((6, 11)).T   # a transposed view is read by its logical indices
    v = hlv.Static_Magnetic_FieldMap_2d(Br_view, np.ones((11, 6)), 0.001, 0.001)
    assert (v.get_nz(), v.get_nr()) == (11.0, 6.0)


def test_uniform_axial_map_turns_a_beam_as_a_uniform_field_does():
    # 1 T over 0.5 m for electrons of 10 MeV/c: B rho = 10 / 299.792458 T m, and a particle
    # starting with a transverse slope circles about its guiding centre.
    m = hlv.Static_Magnetic_FieldMap_1d_CINT(np.ones(51), 0.01)
    m.set_odeint_algorithm("rk8pd")
    m.set_odeint_epsabs(1e-10)
    lattice = hlv.Lattice()
    lattice.append(m)
    M = np.array([[0.0, 1.0, 0.0, 0.0, 0.0, 10.0]])
    bunch = hlv.Bunch6d(hlv.electronmass, -1.0, 1.0, M)
    out = lattice.track(bunch).get_phase_space("%x %xp %y %yp")[0]
    theta = 0.5 / (10 / 299.792458)   # the turn of the transverse momentum
    assert out[1] == pytest.approx(math.cos(theta), abs=1e-5)
    assert abs(out[3]) == pytest.approx(abs(math.sin(theta)), abs=1e-5)


def test_maps_without_nodes_give_no_field_and_track():
    maps = [
        hlv.Static_Electric_FieldMap(np.zeros((3, 4, 0))),
        hlv.Static_Electric_FieldMap(np.zeros((4, 4, 0)), np.zeros((4, 4, 0)), np.zeros((4, 4, 0)), 0, 0, 1, 1, 1, 0.1),
        hlv.Static_Magnetic_FieldMap(np.zeros((4, 1, 0)), np.zeros((4, 1, 0)), np.zeros((4, 1, 0)), 0, 0, 1, 1, 1, 0.1),
        hlv.Static_Magnetic_FieldMap_1d(np.zeros(0), 0.001, 0.1),
        hlv.Static_Magnetic_FieldMap_1d_CINT(np.zeros(0), 0.001, 0.1),
        hlv.Static_Magnetic_FieldMap_2d_CINT(np.zeros((0, 3)), np.zeros((0, 3)), 0.001, 0.001, 0.1),
    ]
    for m in maps:
        assert m.get_nsteps() == 0
        E, B = m.get_field(0.0, 0.0, 0.0, 0.0)
        assert E.tolist() == [0.0] * 3 and B.tolist() == [0.0] * 3
        if isinstance(m, hlv.Static_Magnetic_FieldMap_1d_CINT):
            m.set_smooth(2)
            m.set_smooth(-3)
        lattice = hlv.Lattice()
        lattice.append(m)
        out = lattice.track(hlv.Bunch6d(hlv.electronmass, -1.0, 1.0, np.array([[1.0, 0, 0, 0, 0, 10.0]])))
        assert out.get_phase_space("%x")[0, 0] == pytest.approx(1.0)
