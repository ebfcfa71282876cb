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


def test_coil_constructors_and_accessors():
    with pytest.raises(TypeError, match=r"Coil::Coil\(\)\n.*Coil::Coil\(double,double,double\)"):
        hlv.Coil(1.0, 0.5)
    c = hlv.Coil(0.2, 1.0, 0.05)
    assert (c.get_length(), c.get_B0(), c.get_R()) == (0.2, 1.0, 0.05)
    c.set_R_and_current(0.5, 1000.0)
    # mu0 I / (2 R) with the 1/mu0 of the solenoid's current: one value of it everywhere
    assert c.get_B0() == pytest.approx(1000.0 / hlv.Solenoid(1.0, 1.0).get_max_current(), rel=1e-15)
    assert c.get_R() == 0.5
    c.set_static_Bfield(0.0, 0.1, 0.2)
    assert c.get_static_Bfield().ravel().tolist() == [0.0, 0.1, 0.2]
    assert hlv.Coil().get_R() == 0.0


def test_undulator_peak_field_from_k():
    u = hlv.Undulator(0.05, 1.0, 10)
    assert u.get_B() == pytest.approx(0.2141949, abs=1e-7)
    assert u.get_nsteps() == 100 and u.get_length() == pytest.approx(0.5)
    assert hlv.Undulator(0.02, 1.0, 50).get_B() == hlv.Undulator(0.02, 1.0, 50, 0).get_B()
    u.set_B(1.5)
    assert u.get_B() == 1.5


def test_adiabatic_matching_device_apertures():
    amd = hlv.AdiabaticMatchingDevice()
    assert (amd.get_entrance_aperture(), amd.get_exit_aperture()) == (-0.001, -0.001)
    amd = hlv.AdiabaticMatchingDevice(0.1, 5.0, 10.0)
    assert (amd.get_length(), amd.get_B0(), amd.get_mu()) == (0.1, 5.0, 10.0)
    amd.set_entrance_aperture(0.01)
    amd.set_exit_aperture(0.02)
    assert (amd.get_entrance_aperture(), amd.get_exit_aperture()) == (0.01, 0.02)
    amd.set_exit_aperture(-1)
    assert amd.get_exit_aperture() == -1.0


def test_toroidal_harmonics_focal_radius_and_refused_torus(capfd):
    assert hlv.ToroidalHarmonics(1.0, 0.6).get_a() == pytest.approx(0.8, rel=1e-15)
    t = hlv.ToroidalHarmonics(1.0, 1.2)
    assert "minor radius must be smaller than the major radius" in capfd.readouterr().err
    assert t.get_a() == 0.0
    with pytest.raises(TypeError):
        hlv.ToroidalHarmonics(1.0)


def test_toroidal_harmonics_matrices():
    t = hlv.ToroidalHarmonics(1.0, 0.6)
    assert t.Mss.shape == (0, 0)
    M = np.arange(12.0).reshape(3, 4)
    t.set_Mss(M)
    read = t.Mss
    assert np.array_equal(read, M)
    read[0, 0] = 99.0
    assert t.Mss[0, 0] == 0.0
    t.set_Mss(2.0)
    assert t.Mss.tolist() == [[2.0]]
    t.set_Mss(np.arange(4))
    assert t.Mss.shape == (1, 4)
    with pytest.raises(TypeError):
        t.set_Mss([1.0, 2.0])
    assert t.Mss.shape == (1, 4)
    t.set_Mcc(np.ones((2, 3)))
    assert t.Mcs.shape == (0, 0) and t.Mss.shape == (1, 4)
    t.Mcs = np.ones((2, 2))   # the attribute takes arrays as the setter does
    assert t.Mcs.shape == (2, 2)
    t.M00 = 2.5
    assert t.M00 == 2.5
    with pytest.raises(TypeError, match="in method 'ToroidalHarmonics_Mss_get', argument 1 of type 'ToroidalHarmonics \\*'"):
        hlv.ToroidalHarmonics.Mss.fget(hlv.Coil())


def test_aperture_1d_tables():
    with pytest.raises(TypeError, match="Expected a one-dimensional NumPy array"):
        hlv.Aperture_1d([0.01, 0.01], 0.01)
    a = hlv.Aperture_1d(np.full(11, 0.01), 0.01)
    assert a.get_z1() == pytest.approx(0.1) and a.get_length() == pytest.approx(0.1)
    assert a.get_nsteps() == 10
    assert hlv.Aperture_1d(np.full(11, 0.01), 0.01, 0.5).get_z1() == 0.5
    empty = hlv.Aperture_1d()
    assert (empty.get_nz(), empty.get_hz(), empty.get_z0(), empty.get_z1()) == (4.0, 0.0, 0.0, 0.0)


PROTON = 938.27208816


def protons(*rows):
    """Protons at 1 GeV/c, one per (x, xp, y, yp)."""
    M = np.array([[x, xp, y, yp, 0.0, 1000.0] for x, xp, y, yp in rows], dtype=float)
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def track(element, given):
    lattice = hlv.Lattice()
    lattice.append(element)
    return lattice.track(given)


def test_solenoid_in_a_lattice_turns_the_beam_by_bl_over_two_brho():
    # B L / (2 B rho) with B rho = 1000 / 299.792458 T m: 0.2998 rad for B = 2 T, L = 1 m.
    out = track(hlv.Solenoid(1.0, 2.0, 0.05), protons((1.0, 0.0, 0.0, 0.0)))
    x, y = out.get_phase_space("%x %y")[0]
    assert np.arctan2(-y, x) == pytest.approx(2.0 / (2 * 1000 / 299.792458), rel=1e-12)


def test_field_devices_track_by_integration_in_a_lattice():
    # Through a quarter period of By = B cos(ku z) the slope becomes -B / (B rho ku) (v x B
    # points to -x); over whole periods it returns to 0.  Outside the matching device's
    # cone a particle is lost.
    u = hlv.Undulator(0.05, 1.0, 0.25)
    quarter = track(u, protons((0.0, 0.0, 0.0, 0.0))).get_phase_space("%xp")[0, 0]
    assert quarter == pytest.approx(-1000 * u.get_B() / (1000 / 299.792458) / (2 * np.pi / 0.05), rel=1e-4)
    out = track(hlv.Undulator(0.05, 1.0, 4), protons((0.0, 0.0, 0.0, 0.0)))
    assert abs(out.get_phase_space("%xp")[0, 0]) < 1e-5
    amd = hlv.AdiabaticMatchingDevice(0.1, 1.0, 10.0)
    amd.set_entrance_aperture(0.01)
    amd.set_exit_aperture(0.002)
    lattice = hlv.Lattice()
    lattice.append(amd)
    out = lattice.track(protons((0.0, 0.0, 0.0, 0.0), (8.0, 0.0, 0.0, 0.0)))
    assert out.size() == 1
    assert lattice.get_lost_particles().shape[0] == 1
