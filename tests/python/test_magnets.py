"""Magnets from Python: constructors with their default-argument forms, strength accessors
and conversions, bend setters and frames."""
import math

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat

nan = float("nan")


def test_quadrupole_constructor_forms():
    q = hlv.Quadrupole(1.0, 3.0, 2.0)
    assert q.get_strength() == 6.0
    assert q.get_K1(3.0) == 2.0
    waiting = hlv.Quadrupole(1.0, nan, 2.0)
    assert math.isnan(waiting.get_strength())
    assert waiting.get_K1(5.0) == 2.0 and waiting.get_K1(nan) == 2.0
    assert (hlv.Quadrupole().get_length(), hlv.Quadrupole(0.3).get_strength()) == (0.0, 0.0)
    assert hlv.Quadrupole(0.3, 7.0).get_strength() == 7.0
    with pytest.raises(TypeError) as error:
        hlv.Quadrupole(1, 2, 3, 4)
    assert ("Possible C/C++ prototypes are:\n    Quadrupole::Quadrupole(double,double)\n"
            "    Quadrupole::Quadrupole(double)\n    Quadrupole::Quadrupole()\n"
            "    Quadrupole::Quadrupole(double,double,double)\n") in str(error.value)
    with pytest.raises(TypeError, match="in method 'new_Quadrupole', argument 2 of type 'double'"):
        hlv.Quadrupole(1.0, "x")


def test_quadrupole_strength_conversions():
    q = hlv.Quadrupole(0.5, 0.0)
    q.set_K1(1000.0, 2.0)
    assert q.get_strength() == 1000.0
    assert q.get_gradient() == pytest.approx((1000 / 0.5) / 299792458.0 * 1e6, rel=1e-15)
    q.set_length(1.0)
    assert q.get_strength() == 1000.0
    assert q.get_gradient() == pytest.approx(1000 / 299792458.0 * 1e6, rel=1e-15)
    q = hlv.Quadrupole(0.5, 1000.0)
    assert (q.get_K1(1000.0), q.get_K1L(500.0)) == (2.0, 2.0)
    q.set_K1(1000.0, 2.0)
    q.set_P_over_Q(2000.0)
    assert q.get_strength() == 2000.0
    q.set_gradient(1.0)
    assert q.get_strength() == pytest.approx(149.896229, rel=1e-15)
    q = hlv.Quadrupole(0.2, 0.0)
    q.set_K1L(nan, 0.4)
    assert math.isnan(q.get_strength())
    assert q.get_K1(1.0) == pytest.approx(2.0, rel=1e-15)
    assert q.get_K1L(nan) == pytest.approx(0.4, rel=1e-15)


def test_sbend_constructor_forms_and_rbend():
    with pytest.raises(TypeError) as error:
        hlv.SBend(1.0, 0.1)
    assert "    SBend::SBend(double,double,double,double,double,double)\n" in str(error.value)
    assert "    SBend::SBend()\n" in str(error.value)
    b = hlv.SBend(1.0, 0.1, 100.0)
    assert (b.get_E1(), b.get_E2(), b.get_K1()) == (0.0, 0.0, 0.0)
    b = hlv.SBend(1.0, 0.1, 100.0, 0.01, 0.02, 0.3)
    assert (b.get_E1(), b.get_E2(), b.get_K1(), b.get_K1L()) == (0.01, 0.02, 0.3, 0.3)
    straight = hlv.RBend(1.0, 0.0, 100.0)
    assert isinstance(straight, hlv.SBend)
    assert (straight.get_length(), straight.get_E1(), straight.get_E2()) == (1.0, 0.0, 0.0)
    r = hlv.RBend(1.0, 0.2, 1000.0)
    assert r.get_length() == 1.0016686131634778
    assert (r.get_E1(), r.get_E2()) == (0.1, 0.1)
    assert hlv.RBend(2.0, 0.4, 1000.0, 0.05).get_E1() == pytest.approx(0.25, rel=1e-15)
    for args in [(1.0, 0.2), (1.0, 0.2, 1.0, 0.0, 0.0, 0.0)]:
        with pytest.raises(TypeError):
            hlv.RBend(*args)
    with pytest.raises(TypeError, match="in method 'RBend', argument 1 of type 'double'"):
        hlv.RBend("a", 0.2, 1000.0)


def test_sbend_getters_and_setters():
    b = hlv.SBend(2.0, 0.2, 299.792458, 0.0, 0.0, 0.5)
    assert (b.get_h(), b.get_rho(), b.get_K0()) == pytest.approx((0.1, 10.0, 0.1), rel=1e-15)
    assert b.get_angled() == pytest.approx(11.459155902616464, rel=1e-15)
    assert (b.get_Brho(), b.get_Bfield(), b.get_gradient()) == pytest.approx((1.0, 0.1, 0.5), rel=1e-15)
    b.set_length(4.0)
    assert (b.get_h(), b.get_K1L()) == pytest.approx((0.1, 1.0), rel=1e-15)
    b.set_length(2.0)
    b.set_Bfield(0.05)
    assert (b.get_K0(), b.get_h(), b.get_angle(), b.get_rho()) == pytest.approx((0.05, 0.05, 0.1, 20.0), rel=1e-15)
    b.set_gradient(2.0)
    assert (b.get_K1(), b.get_K1L()) == pytest.approx((2.0, 4.0), rel=1e-15)
    b.set_K0(0.2)
    assert (b.get_angle(), b.get_h()) == pytest.approx((0.4, 0.05), rel=1e-15)
    b.set_h(0.3)
    assert (b.get_angle(), b.get_K0()) == pytest.approx((0.4, 0.2), rel=1e-15)
    b.set_E1d(45.0)
    assert (b.get_E1(), b.get_E1d()) == pytest.approx((math.pi / 4, 45.0), rel=1e-15)
    b.set_E2(0.1)
    assert b.get_E2d() == pytest.approx(180 * 0.1 / math.pi, rel=1e-15)
    b.set_Brho(2.0)
    assert b.get_P_over_Q() == pytest.approx(599.584916, rel=1e-15)
    b.set_hgap(0.03)
    b.set_fint(0.5)
    assert b.get_hgap() == 0.03
    one = hlv.SBend(1.0, 0.0, 1000.0)
    one.set_angled(30.0)
    assert (one.get_angle(), one.get_angled(), one.get_h()) == pytest.approx((math.pi / 6, 30.0, math.pi / 6), rel=1e-15)


def test_sbend_frames_follow_the_geometry():
    s0 = hlv.SBend(1.0, 0.3, 1000.0).get_s0()
    assert s0.get_origin().ravel().tolist() == [0.0, 0.0, 0.0]
    assert hlv.SBend(1.5, 0.0, 1000.0).get_s1().get_origin().ravel().tolist() == [0.0, 0.0, 1500.0]
    quarter = hlv.SBend(1.0, math.pi / 2, 1000.0)
    r = 1000 / (math.pi / 2)
    assert quarter.get_s1().get_origin().ravel() == pytest.approx([-r, 0.0, r], rel=1e-14)
    assert quarter.get_s1().get_nz().ravel() == pytest.approx([-1.0, 0.0, 0.0], abs=1e-15)
    b = hlv.SBend(1.0, 0.1, 1000.0)
    s1 = b.get_s1()
    b.set_angle(math.pi / 2)   # the exit frame follows the angle; a frame read before stays
    assert b.get_s1().get_origin().ravel() == pytest.approx([-r, 0.0, r], rel=1e-14)
    assert s1.get_origin().ravel()[2] == pytest.approx(998.334166, rel=1e-9)


def test_sextupole_constructor_forms_and_conversions():
    s = hlv.Sextupole(0.5, 2.0, 4.0)
    assert s.get_strength() == 4.0
    assert s.get_K2(2.0) == 4.0
    assert math.isnan(hlv.Sextupole(0.5, nan, 4.0).get_strength())
    assert hlv.Sextupole(0.5, nan, 4.0).get_K2L(nan) == 2.0
    s.set_gradient(3.0)
    assert s.get_gradient() == pytest.approx(3.0, rel=1e-15)
    s.set_K2L(100.0, 1.0)
    assert (s.get_strength(), s.get_K2(100.0)) == pytest.approx((100.0, 2.0), rel=1e-15)
    s.set_P_over_Q(200.0)
    assert s.get_strength() == pytest.approx(200.0, rel=1e-15)
    s.set_static_Bfield(0.0, 0.0, 0.5)
    assert s.get_static_Bfield().ravel().tolist() == [0.0, 0.0, 0.5]


def test_multipole_coefficient_forms():
    m = hlv.Multipole(0.3, 2.5)
    assert m.get_Bn().shape == (1, 1)
    assert m.get_Bn()[0, 0] == pytest.approx(2.5, rel=1e-15)
    rows = np.arange(6).reshape(2, 3) * (1 + 1j)
    assert hlv.Multipole(0.3, rows).get_Bn().ravel() == pytest.approx(rows.ravel(), rel=1e-15)
    assert hlv.Multipole().get_Bn().shape == (0, 1)
    assert hlv.Multipole(0.3).get_strengths().dtype == np.complex128
    m.set_Bn(1 + 2j)
    assert m.get_Bn()[0, 0] == pytest.approx(1 + 2j, rel=1e-15)
    m.set_Bn(np.zeros(0))
    assert m.get_Bn().shape == (0, 1)
    with pytest.raises(TypeError, match="expected a vector array or a real scalar"):
        m.set_Bn([1, 2])
    thin = hlv.Multipole(0.0)
    thin.set_Bn(3.0)
    assert thin.get_strengths()[0, 0] == 0
    m.set_strengths(np.array([299.792458j]))
    assert m.get_Bn()[0, 0] == pytest.approx(-1j / 0.3, rel=1e-15)
    m.set_KnL(100.0, np.array([0.1, 0.2 + 0.1j]))
    assert m.get_KnL(100.0).ravel() == pytest.approx([0.1, 0.2 + 0.1j], rel=1e-15)
    m.set_P_over_Q(200.0)
    assert m.get_strengths().ravel() == pytest.approx([20.0, 40.0 + 20j], rel=1e-15)
    waiting = hlv.Multipole(0.0, nan, np.array([0.5]))
    assert np.isnan(waiting.get_strengths()[0, 0])
    assert waiting.get_KnL(nan)[0, 0] == 0.5
    with pytest.raises(TypeError) as error:
        hlv.Multipole(1, 2, 3, 4)
    assert ("    Multipole::Multipole(double,std::vector< std::complex< double > > const &)\n"
            "    Multipole::Multipole(double)\n    Multipole::Multipole()\n") in str(error.value)


def test_corrector_strengths_and_kicks():
    c = hlv.Corrector(0.2, 100.0, 1.5, -0.5)
    assert isinstance(c, hlv.Multipole)
    assert c.get_kick(100.0).tolist() == pytest.approx([1.5, -0.5], rel=1e-15)
    assert c.get_kick(50.0).tolist() == pytest.approx([3.0, -1.0], rel=1e-15)
    assert c.get_kick(100.0).shape == (2,)
    c = hlv.Corrector(1.0, 3.0)
    assert c.get_strength().tolist() == pytest.approx([3.0, 0.0], rel=1e-15)
    c.set_strength(3.0, 4.0)
    assert c.get_strength().tolist() == pytest.approx([3.0, 4.0], rel=1e-15)
    c.vary_strength(1.0, -1.0)
    assert c.get_strength().tolist() == pytest.approx([4.0, 3.0], rel=1e-15)
    c.set_kick(10.0, 1.0, 2.0)
    assert c.get_kick(10.0).tolist() == pytest.approx([1.0, 2.0], rel=1e-15)
    assert c.get_nsteps() == 10
    assert hlv.Corrector().get_strength().tolist() == [0.0, 0.0]


def one_proton(x, xp, y, yp, Pc):
    return hlv.Bunch6d(938.272, 1.0, 1.0, np.array([[x, xp, y, yp, 0.0, Pc]], dtype=float))


def test_magnets_tracked_in_a_lattice():
    for nsteps in (1, 7):
        q = hlv.Quadrupole(1.0, 1000.0, 1.0)
        q.set_nsteps(nsteps)
        lattice = hlv.Lattice()
        lattice.append(q)
        out = lattice.track(one_proton(1, 0, 1, 0, 1000.0)).get_phase_space("%x %xp %y %yp")[0]
        assert out == pytest.approx([0.5403023059, -0.8414709848, 1.5430806348, 1.1752011936], abs=1e-10)
        b = hlv.SBend(1.0, 0.1, 1000.0)
        b.set_nsteps(nsteps)
        lattice = hlv.Lattice()
        lattice.append(b)
        out = lattice.track(one_proton(0, 0, 0, 0, 1010.0)).get_phase_space("%x %xp")[0]
        assert out == pytest.approx([0.4946411830, 0.9884659918], abs=1e-10)
        out = lattice.track(one_proton(0, 0, 0, 0, 1000.0)).get_phase_space("%x %xp")[0]
        assert out == pytest.approx([0.0, 0.0], abs=1e-15)


def test_spin_through_a_bend_turns_by_a_gamma_theta_from_the_momentum():
    """A proton's longitudinal spin, given in the frame of the reference orbit."""
    a = hlv.cvar.proton_anomalous_magnetic_moment
    lattice = hlv.Lattice()
    lattice.append(hlv.SBend(2.0, 0.3, 1000.0))
    bunch = hlv.Bunch6d(hlv.cvar.protonmass, 1.0, 1.0, np.array([[0, 0, 0, 0, 0, 1000.0]]))
    bunch[0].anomalous_magnetic_moment = a
    bunch[0].Sz = 1.0
    out = lattice.track(bunch)[0]
    gamma = math.hypot(1000.0, hlv.cvar.protonmass) / hlv.cvar.protonmass
    assert math.atan2(out.Sx, out.Sz) == pytest.approx(-a * gamma * 0.3, rel=1e-12)


def test_a_thin_bend_given_an_angle_later_tracks_finite_slopes():
    bend = hlv.SBend(0.0, 0.0, 1000.0, 0.1, -0.05)
    bend.set_angle(0.02)
    assert bend.get_h() == 0.0
    lattice = hlv.Lattice()
    lattice.append(bend)
    M = np.array([[2.0, 1.0, -1.0, 0.5, 0.0, 1100.0]])
    out = lattice.track(hlv.Bunch6d(hlv.cvar.protonmass, 1.0, 1.0, M)).get_phase_space("%xp %yp")
    assert np.isfinite(out).all()
