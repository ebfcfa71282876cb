"""The settings that every element inherits from Element, read and changed from Python."""
import math

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat


@pytest.fixture
def element():
    return hlv._TestingElement(1.0)


def test_a_new_element_has_no_limits_and_no_name(element):
    assert (element.get_aperture_x(), element.get_aperture_y()) == (-0.001, -0.001)
    assert element.get_aperture_shape() == "none"
    assert math.isinf(element.get_aperture_area())
    assert math.isinf(element.get_width()) and math.isinf(element.get_height())
    assert (element.get_nsteps(), element.get_cfx_nsteps(), element.get_sc_nsteps(),
            element.get_tt_nsteps()) == (1, 0, 0, 0)
    assert element.get_name() == ""


@pytest.mark.parametrize("shape, area", [
    ("rectangular", 0.0002),                  # 4 * 10 * 5 / 1e6
    ("circular", 0.00015707963267948965),     # pi * 10 * 5 / 1e6
])
def test_aperture_area(element, shape, area):
    element.set_aperture_x(0.01)
    element.set_aperture_y(0.005)
    element.set_aperture_shape(shape)
    assert element.get_aperture_area() == area


def test_half_sizes_without_a_shape_let_every_point_through(element):
    element.set_aperture_x(0.01)
    assert element.get_aperture_x() == 0.01
    assert element.get_aperture_shape() == "none"
    assert element.is_point_inside_aperture(100, 100)
    element.set_aperture(0.01)
    assert not element.is_point_inside_aperture(6, 8)  # on the circle of 10 mm
    assert element.is_point_inside_aperture(6, 7.9)


def test_an_unknown_shape_is_reported_and_changes_nothing(element, capfd):
    element.set_aperture(0.01, 0.005, "rectangular")
    element.set_aperture_shape("Circular")
    element.set_aperture(0.02, 0.02, "elliptic")
    err = capfd.readouterr().err
    assert "error: unknown aperture shape 'Circular'. Valid options are: 'none', 'rectangular', and 'circular'.\n" in err
    assert "unknown aperture shape 'elliptic'" in err
    assert element.get_aperture_shape() == "rectangular"
    assert element.get_aperture_x() == 0.01


def test_width_and_height_round_trip(element):
    element.set_width(0.04)
    element.set_height(0.02)
    assert (element.get_width(), element.get_height()) == (0.04, 0.02)


@pytest.mark.parametrize("count", ["nsteps", "cfx_nsteps", "sc_nsteps", "tt_nsteps"])
def test_step_counts_round_trip_and_refuse_negative_values(element, count, capfd):
    getattr(element, "set_" + count)(50000)
    getattr(element, "set_" + count)(-5)
    assert "requires a number of steps >= 0" in capfd.readouterr().err
    assert getattr(element, "get_" + count)() == 50000
    with pytest.raises(OverflowError):
        getattr(element, "set_" + count)(2**31)
    with pytest.raises(TypeError, match=f"in method 'Element_set_{count}', argument 2 of type 'int'"):
        getattr(element, "set_" + count)(3.0)
    assert getattr(element, "get_" + count)() == 50000


@pytest.mark.parametrize("call, text", [
    (lambda e: e.set_name(None),
     "invalid null reference in method 'Element_set_name', argument 2 of type 'std::string const &'"),
    (lambda e: e.set_sc_engine(3), "in method 'Element_set_sc_engine', argument 2 of type 'std::shared_ptr< SpaceCharge >'"),
    (lambda e: e.set_aperture_shape(None), "in method 'Element_set_aperture_shape', argument 2 of type 'char const \\*'"),
    (lambda e: e.__assign__(None),
     "invalid null reference in method 'Element___assign__', argument 2 of type 'Element const &'"),
    (lambda e: e.__assign__(hlv.Frame()), "in method 'Element___assign__', argument 2 of type 'Element const &'"),
    (lambda e: flat.Element_get_length(hlv.Frame()), "in method 'Element_get_length', argument 1 of type 'Element const \\*'"),
])
def test_refused_arguments_name_the_function_and_the_type(element, call, text):
    with pytest.raises(TypeError, match=text):
        call(element)


def test_assign_copies_the_element_part_only(element):
    source = hlv._TestingElementDerived(3.0, 4)
    source.set_name("source")
    source.set_aperture(0.01)
    result = element.__assign__(source)
    assert type(result) is hlv.Element
    result.set_width(0.5)  # the result refers to the assigned element
    assert element.get_width() == 0.5
    assert (element.get_name(), element.get_nsteps(), element.get_aperture_shape()) == ("source", 4, "circular")
    assert element.get_length() == 1.0  # its own class's settings stay
    assert type(element) is hlv._TestingElement


def test_clearing_effects_of_an_element_without_effects_does_nothing(element):
    assert element.clear_collective_effects() is None


@pytest.mark.parametrize("kicked_by", ["elements", "lattice", "both", "volume"])
def test_without_any_space_charge_engine_the_kicks_are_skipped_with_one_warning_per_run(capfd, kicked_by):
    # The same whether the elements, the beam line or a volume's run schedule the kicks.
    saved = hlv.cvar.SC_engine
    hlv.cvar.SC_engine = None
    try:
        if kicked_by == "volume":
            volume = hlv.Volume()
            volume.add(hlv.Drift(1.0), 0, 0, 0)
            volume.dt_mm, volume.sc_dt_mm = 50.0, 100.0
            M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1000.0]])
            for run in range(2):
                out = volume.track(hlv.Bunch6dT(938.27208816, 1.0, 1.0, M))
                err = capfd.readouterr().err
                assert err.count("no space-charge engine is set") == 1, err
                assert err.startswith("warning: no space-charge engine is set (cvar.SC_engine is None)"), err
                assert len(out) == 1
            return
        element = hlv._TestingElement(1.0, 10)
        if kicked_by != "lattice":
            element.set_sc_nsteps(3)
        lattice = hlv.Lattice()
        lattice.append(element)
        lattice.append(element)
        if kicked_by != "elements":
            lattice.set_sc_nsteps(2)
        bunch = hlv.Bunch6d(1)
        bunch[0].mass, bunch[0].Q, bunch[0].N, bunch[0].Pc, bunch[0].xp = 938.27208816, 1.0, 1.0, 100.0, 1.0
        for run in range(2):
            out = lattice.track(bunch)
            err = capfd.readouterr().err
            assert err.count("no space-charge engine is set") == 1, err
            assert err.startswith("warning: no space-charge engine is set (cvar.SC_engine is None)"), err
            assert out.S == 2.0 and out[0].x == pytest.approx(2.0)
    finally:
        hlv.cvar.SC_engine = saved
