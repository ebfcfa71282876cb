"""Field devices from Python: constructors with their overloads, and the accessors that
convert the devices' settings."""
import math

import numpy as np
import pytest

import Halvetra as hlv


def test_solenoid_constructors_and_radii():
    assert hlv.Solenoid().get_length() == 0.0
    s = hlv.Solenoid(1.0)
    assert (s.get_length(), s.get_inner_R(), s.get_outer_R()) == (1.0, 0.0, 0.0)
    assert s.get_aperture_shape() == "none"   # a radius of 0 has no aperture
    s = hlv.Solenoid(0.5, 1.0, 0.02, 0.03, 2)
    assert (s.get_inner_R(), s.get_outer_R()) == (0.02, 0.03)
    assert s.get_aperture_shape() == "circular" and s.get_aperture_x() == 0.02
    s.set_R(0.05)
    assert (s.get_inner_R(), s.get_outer_R()) == (0.05, 0.05)
    s.set_R(0.05, 0.06)
    assert (s.get_inner_R(), s.get_outer_R()) == (0.05, 0.06)


def test_solenoid_overload_errors():
    with pytest.raises(TypeError, match=r"Solenoid::Solenoid\(\)\n.*Solenoid::Solenoid\(double,double,double\)\n"
                                        r".*Solenoid::Solenoid\(double,double\)\n.*Solenoid::Solenoid\(double\)\n"
                                        r".*Solenoid::Solenoid\(double,double,double,double,int\)"):
        hlv.Solenoid(1.0, 2.0, 3.0, 4.0)
    with pytest.raises(OverflowError, match="in method 'new_Solenoid', argument 5 of type 'int'"):
        hlv.Solenoid(1.0, 1.0, 0.01, 0.02, 2**31)
    with pytest.raises(TypeError, match="in method 'new_Solenoid', argument 5 of type 'int'"):
        hlv.Solenoid(1.0, 1.0, 0.01, 0.02, 2.0)


def test_solenoid_strength_forms():
    s = hlv.Solenoid(1.0, 1.0)
    assert s.get_max_current() == 795774.715023846
    s.set_KS(299.792458, 2.0)
    assert s.get_KS(299.792458) == pytest.approx(2.0, rel=1e-15)
    s.set_max_current(795774.715023846 * 3)
    assert s.get_KS(299.792458) == pytest.approx(3.0, rel=1e-15)
    t = hlv.Solenoid(1.0, 1.0, 0.1, 0.11, 1)
    assert t.get_current_density() == pytest.approx(795774.715023846 / 10, rel=1e-14)
    t.set_current_density(795774.715023846 / 5)
    assert t.get_KS(299.792458) == pytest.approx(2.0, rel=1e-14)
    t.set_length(2.0)
    assert t.get_length() == 2.0
    assert math.isnan(hlv.Solenoid(0.0, 1.0, 0.1, 0.11, 1).get_current_density())
