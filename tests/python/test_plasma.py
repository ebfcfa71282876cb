"""The plasma from Python: construction and accessors, the three mesh forms with their
argument conversions, point queries, the null cell, the self fields as field-map elements
and the time evolution with a momentum transfer given as a numpy array."""
import math

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat

ELECTRON = 0.51099895
nan = float("nan")


def overloads(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n" % function + "".join("    %s\n" % p for p in prototypes))


PLASMA_OVERLOADS = overloads("new_Plasma", *("Plasma::Plasma(%s)" % ",".join(["double"] * n) for n in range(7, -1, -1)))
MESH_OVERLOADS = overloads(
    "Plasma_set_plasma_mesh",
    "Plasma::set_plasma_mesh(size_t,size_t,size_t,double,double,double,double)",
    "Plasma::set_plasma_mesh(size_t,MatrixNd const &,MatrixNd const &,MatrixNd const &,MatrixNd const &)",
    "Plasma::set_plasma_mesh(Mesh3d const &,Mesh3d const &,Mesh3d const &,Mesh3d const &)")
TRANSFER_TYPE = "TMesh3d< StaticVector< 3 > > const &"


def test_construction_and_the_settings_in_their_units():
    p = hlv.Plasma(1, 0.01, 0.01, 1e14, 0, 0.1, 0.001)
    assert p.get_density(0, 0, 500) == pytest.approx(1e14, rel=1e-15)
    assert p.get_temperature() == pytest.approx((2 * 0.1 + 0.001) / 3, rel=1e-14)
    assert p.get_area() == pytest.approx(math.pi * 1e-4, rel=1e-15)
    assert p.get_density_mesh().shape == (4, 4, 4)
    assert (p.get_mass(), p.get_Q(), p.get_length(), p.get_rx()) == (ELECTRON, -1.0, 1.0, 0.01)
    p.set_radii(0.01, 0.02)
    assert (p.get_rx(), p.get_ry(), p.get_area()) == (0.01, 0.02, 0.0006283185307179586)
    p.set_temperature(0.2, 0.001)
    assert p.get_temperature() == pytest.approx(0.13366666666666666, rel=1e-14)
    assert p.get_D_ele_r() == pytest.approx(math.sqrt(0.2 / ELECTRON) / 1000, rel=1e-15)
    p.set_mass(2 * ELECTRON)   # the spreads stay: the temperature doubles
    assert p.get_temperature() == pytest.approx(2 * 0.13366666666666666, rel=1e-14)
    p.set_length(2.0)
    assert (p.get_length(), p.get_density_mesh().shape) == (2.0, (4, 4, 4))
    p.set_static_Bfield(0.1, -0.2, 0.3)
    p.set_static_Bfield(0.1, -0.2, nan)   # refused: the field stays
    B = p.get_static_Bfield()
    assert B.shape == (3, 1) and B[0, 0] == 0.1 and B[1, 0] == -0.2 and B[2, 0] == 0.3
    assert hlv.Plasma().get_temperature() == 0.0
    assert not hasattr(p, "set_static_Efield")


@pytest.mark.parametrize("args, exception, text", [
    ((1, 2, 3, 4, 5, 6, 7, 8), TypeError, "new_Plasma expected at most 7 arguments, got 8"),
    (("x",), TypeError, "in method 'new_Plasma', argument 1 of type 'double'\nAdditional information:\n"
     + PLASMA_OVERLOADS),
    ((1, 0.01, 0.01, 1e14, 1.0), RuntimeError, "Plasma::Plasma(): the electrons must move slower than light"),
])
def test_constructor_refusals(args, exception, text):
    with pytest.raises(exception) as e:
        flat.new_Plasma(*args)
    assert str(e.value).startswith(text)


def test_point_queries_inside_and_outside_the_mesh():
    p = hlv.Plasma(1, 0.01, 0.005, 1e14)
    assert [p.is_point_inside_area(x, y) for x, y in [(0, 0), (10, 0), (7, 3), (8, 4), (nan, 0)]] == \
        [True, False, True, False, False]
    for point in [(11, 0, 500), (0, 6, 500), (0, 0, -1), (0, 0, 1001)]:
        assert p.get_density(*point) == 0.0
        assert p.get_debye_length(*point) == math.inf
        assert math.isnan(p.get_plasma_parameter(*point))
        assert np.array_equal(p.get_velocity(*point), np.zeros((3, 1)))
        assert np.array_equal(p.get_current_density(*point), np.zeros((3, 1)))
    # cells of momentum (0, 0, m): velocity 1/sqrt(2)
    p.set_plasma_mesh(4, 4, 4, 1e14, 0, 0, 1 / math.sqrt(2))
    assert p.get_velocity(1, 2, 300)[:, 0] == pytest.approx([0, 0, 1 / math.sqrt(2)], abs=1e-15)
    assert p.get_current_density(1, 2, 300)[2, 0] == pytest.approx(-1e14 * 1.602176565e-19 * 299792458 / math.sqrt(2),
                                                                   rel=1e-14)


def test_mesh_from_numbers_profiles_and_arrays():
    p = hlv.Plasma(1, 0.01, 0.01)
    assert p.set_plasma_mesh(4, 5, 6, 1e14, 0, 0, 0.1) is None
    assert p.get_density_mesh().shape == (4, 5, 6)
    assert p.get_velocity(0, 0, 500)[2, 0] == pytest.approx(0.1, rel=1e-14)
    profile = np.arange(6.0).reshape(3, 2) * 1e13
    p.set_plasma_mesh(10, profile, 0 * profile, 0 * profile, 0 * profile + 0.05)
    n = p.get_density_mesh()
    assert n.shape == (3, 2, 10) and np.array_equal(n[:, :, 7], profile)
    p.set_plasma_mesh(5, 1e14, 0.0, 0.0, 0.0)
    assert p.get_density_mesh().shape == (1, 1, 5)
    p.set_plasma_mesh(5, np.ones(7), np.zeros(7), np.zeros(7), np.zeros(7))
    assert p.get_density_mesh().shape == (1, 7, 5)
    a = np.arange(24, dtype=np.int64).reshape(2, 3, 4)
    p.set_plasma_mesh(a, 0 * a, 0 * a, 0 * a)
    assert np.array_equal(p.get_density_mesh(), a)
    t = np.arange(60.0).reshape(5, 4, 3).transpose(2, 1, 0)   # read by its strides
    p.set_plasma_mesh(t, 0 * t, 0 * t, 0 * t)
    assert np.array_equal(p.get_density_mesh(), t)
    empty = np.zeros((0, 4, 4))
    p.set_plasma_mesh(empty, empty, empty, empty)
    assert p.get_density_mesh().shape == (0, 4, 4)


def test_mesh_refusals(capfd):
    p = hlv.Plasma(1, 0.01, 0.01, 1e14)
    ones = np.ones((3, 2))
    capfd.readouterr()
    assert p.set_plasma_mesh(10, ones, ones, np.ones((2, 2)), ones) is None
    assert "error: the input matrices for Plasma::set_plasma_mesh() must have equal size\n" in capfd.readouterr().err
    p.set_plasma_mesh(np.ones((3, 3, 3)), np.zeros((3, 3, 3)), np.zeros((3, 3, 4)), np.zeros((3, 3, 3)))
    assert "error: the input 3d meshes for Plasma::set_plasma_mesh() must have equal size\n" in capfd.readouterr().err
    p.set_plasma_mesh(4, 4, 4, 1e14, 0.0, 0.0, 1.0)
    assert "the electrons must move slower than light" in capfd.readouterr().err
    assert p.get_density_mesh().shape == (4, 4, 4)
    with pytest.raises(TypeError) as e:
        p.set_plasma_mesh([[[1.0]]], np.ones((1, 1, 1)), np.ones((1, 1, 1)), np.ones((1, 1, 1)))
    assert str(e.value) == "Expected a three-dimensional NumPy array\nAdditional information:\n" + MESH_OVERLOADS
    with pytest.raises(TypeError):   # numpy refuses to cast complex to float64
        p.set_plasma_mesh(np.ones((2, 2, 2), complex), *[np.ones((2, 2, 2))] * 3)
    with pytest.raises(ValueError):
        p.set_plasma_mesh(np.ones((2, 2)), *[np.ones((2, 2, 2))] * 3)
    for count in (3, 6):
        with pytest.raises(TypeError) as e:
            flat.Plasma_set_plasma_mesh(p, *[1] * count)
        assert str(e.value) == MESH_OVERLOADS
    with pytest.raises(OverflowError, match="in method 'Plasma_set_plasma_mesh', argument 2 of type 'size_t'"):
        p.set_plasma_mesh(-1, 4, 4, 1e14, 0, 0, 0)
    assert p.get_density_mesh().shape == (4, 4, 4)


def test_null_cell_functions():
    a, b = flat.Plasma_null_cell_get(), flat.Plasma_null_cell_get(1, 2)
    assert "Plasma::Cell *" in repr(a) and a is not b and int(a) == int(b) == int(hlv.cvar.Plasma_null_cell)
    assert flat.Plasma_null_cell_set(a) is None
    with pytest.raises(TypeError, match=r"^in variable 'Plasma::null_cell' of type 'Plasma::Cell'$"):
        flat.Plasma_null_cell_set(3)
    with pytest.raises(TypeError, match=r"^invalid null reference in variable 'Plasma::null_cell'"):
        flat.Plasma_null_cell_set(None)


def test_self_fields_are_two_new_field_map_elements():
    p = hlv.Plasma(0.2, 0.005, 0.005, 1e14, 0.3)
    first = p.get_self_fields()
    second = p.get_self_fields()
    assert [type(m) for m in first] == [hlv.Static_Electric_FieldMap, hlv.Static_Magnetic_FieldMap]
    assert all(isinstance(m, hlv.Element) for m in first)
    assert first[0] is not second[0]
    del second
    E, B = first[0].get_field(2.0, 0.0, 100.0, 0.0), first[1].get_field(2.0, 0.0, 100.0, 0.0)
    # electrons: the field points inwards, and B_y = beta E_x / c
    assert E[0][0] < 0 and B[1][1] == pytest.approx(0.3 * E[0][0] / 299792458.0, rel=1e-9)
    assert first[0].get_length() == pytest.approx(0.2)


# The mesh fills the box of the radii, so a uniform density is a square column, not a round
# one: on a fine mesh the field half-way along a long cold column is that of a uniform
# square column (its E_x on the x axis integrated here), 8 % above a round column's at
# 0.9 of the radius.
def test_the_self_field_of_a_column_is_that_of_the_charge_in_the_box_of_its_radii():
    from scipy import integrate
    a, n = 0.01, 1e14                       # m, 1/m^3
    p = hlv.Plasma(1.0, a, a, n, 0.0, 0.0, 0.0)
    p.set_plasma_mesh(32, 32, 32, n, 0.0, 0.0, 0.0)
    E = p.get_self_fields()[0]
    rho_over_eps0 = -n * 1.602176634e-19 / 8.8541878128e-12
    for r in (0.002, 0.005, 0.009):
        # E_x = rho / (2 pi eps0) int dx' 2 atan(a / |x - x'|) sign(x - x') over the square
        inner, _ = integrate.quad(lambda x: np.sign(r - x) * 2 * np.arctan(a / abs(r - x)), -a, a, points=[r])
        square = rho_over_eps0 / (2 * np.pi) * inner
        assert E.get_field(r * 1000, 0.0, 500.0, 0.0)[0][0] == pytest.approx(square, rel=0.015)
    assert square / (rho_over_eps0 * 0.009 / 2) > 1.08


def test_momentum_transfer_from_a_numpy_array(capfd):
    p = hlv.Plasma(0.3, 0.005, 0.005, 1e14)
    F = np.zeros((4, 4, 4, 3))
    F[..., 2] = ELECTRON * 0.1 / math.sqrt(0.99)   # brings electrons at rest to 0.1 c
    assert p.apply_momentum_through_dt(F, 20.0) is None
    assert p.get_velocity(0, 0, 150)[2, 0] == pytest.approx(0.1, rel=1e-12)
    q = hlv.Plasma(0.3, 0.005, 0.005, 1e14, 0.5)
    q.apply_momentum_through_dS(np.zeros((4, 4, 4, 3)), 10.0)
    assert q.get_velocity(0, 0, 150)[2, 0] == pytest.approx(0.5, rel=1e-12)
    with pytest.raises(TypeError) as e:
        p.apply_momentum_through_dt(F.tolist(), 20.0)
    assert str(e.value) == f"in method 'Plasma_apply_momentum_through_dt', argument 2 of type '{TRANSFER_TYPE}'"
    with pytest.raises(TypeError, match=f"^invalid null reference in method 'Plasma_apply_momentum_through_dS', "
                                        f"argument 2 of type 'TMesh3d"):
        p.apply_momentum_through_dS(None, 20.0)
    with pytest.raises(ValueError, match=r"shape \(Nx, Ny, Nz, 3\)"):
        p.apply_momentum_through_dt(np.zeros((4, 4, 4, 2)), 20.0)
    with pytest.raises(ValueError):
        p.apply_momentum_through_dt(np.zeros((4, 4, 3)), 20.0)
    capfd.readouterr()
    p.apply_momentum_through_dt(np.zeros((4, 4, 3, 3)), 20.0)
    assert "is smaller than the plasma mesh" in capfd.readouterr().err
    F[1, 2, 3, 0] = nan
    with pytest.raises(RuntimeError, match=r"^Nan in Electron Coooling computation \(mesh\) @ S = 300 mm$"):
        p.apply_momentum_through_dt(F, 20.0)
    assert p.get_velocity(0, 0, 150)[2, 0] == pytest.approx(0.1, rel=1e-12)   # unchanged


def test_advection_and_projection_from_python(capfd):
    p = hlv.Plasma(0.4, 0.005, 0.005)
    n = np.ones((4, 4, 41)) * 1e14 * (1 + np.linspace(0, 1, 41))
    p.set_plasma_mesh(n, 0 * n, 0 * n, 0 * n + 0.5)
    capfd.readouterr()
    assert p.advect(20.0) is None   # 10 mm, a cell
    assert capfd.readouterr().err == ""
    assert p.get_density_mesh()[1, 1, 20] == pytest.approx(n[1, 1, 19], rel=1e-12)
    # A flow whose direction flips from node to node has no departure point to converge to.
    vz = np.where(np.arange(41) % 2 == 0, 0.9, -0.9) * np.ones((4, 4, 41))
    p.set_plasma_mesh(n, 0 * n, 0 * n, vz)
    p.advect(30.0)
    assert capfd.readouterr().err == "warning: Plasma::advect() didn't reach convergence\n"
    p.set_plasma_mesh(4, 4, 4, 1e14, 0.0, 0.0, 0.2)
    p.project()   # a uniform flow is divergence-free already
    assert p.get_velocity(1, 1, 200)[2, 0] == pytest.approx(0.2, rel=1e-9)
