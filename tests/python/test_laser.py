"""The laser element from Python: its constructor, attributes and accessors with their
refusals, the spot-size and beam-quality checks, tracking through a lattice (photons
appended, the pulse timing set and forgotten), and the messages of a refused run."""
import math

import numpy as np
import pytest

import Halvetra as hlv

ME = 0.51099895
NO_SPOT = "error: LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry\n"


def electrons(n=400, Pc=1000.0, seed=1):
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2] = 0.02 * rng.standard_normal(n), 0.02 * rng.standard_normal(n)
    M[:, 4] = 0.3 * rng.standard_normal(n)
    M[:, 5] = Pc
    return hlv.Bunch6d(ME, 1e4 * n, -1.0, M)


def laser(**settings):
    l = hlv.LaserBeam(1.0)
    l.set_position(0.5)
    l.R, l.pulse_length, l.pulse_energy = 0.02, 1.0, 1e4
    for name, value in settings.items():
        setattr(l, name, value)
    return l


def test_a_new_laser_has_its_defaults():
    for l, length in ((hlv.LaserBeam(), 0.0), (hlv.LaserBeam(2.5), 2.5)):
        assert (l.length, l.get_length(), l.get_nsteps()) == (length, length, 21)
        assert (l.wavelength, l.pulse_energy, l.pulse_length, l.M2, l.rep_frequency, l.Nmin) == (1030.0, 28.0, 5.0, 1.0, 0.0, 0.0)
        assert l.number_of_pulses == 1 and type(l.number_of_pulses) is int
        assert l.min_number_of_gammas_per_slice == 1
        assert all(math.isnan(v) for v in (l.R, l.Rx, l.Ry, l.M2x, l.M2y, l.P, l.lambda_e, l.tLaser_IP))
        assert l.get_position() == 0.0
        assert l.t0_is_unset()


@pytest.mark.parametrize("args, error, text", [
    (("x",), TypeError, "in method 'new_LaserBeam', argument 1 of type 'double'"),
    ((float("nan"),), RuntimeError, "a length of nan m cannot describe an element"),
    ((1.0, 2.0), TypeError, "positional arguments"),
])
def test_a_constructor_refuses_what_is_no_length(args, error, text):
    with pytest.raises(error, match=text):
        hlv.LaserBeam(*args)


def test_checks_fill_the_unset_pair_or_report(capfd):
    l = hlv.LaserBeam()
    assert l.check_R() is False and capfd.readouterr().err == NO_SPOT
    assert l.check_M2() is True and (l.M2x, l.M2y) == (1.0, 1.0)
    l.Rx = 0.01   # one of the pair stands for both
    assert l.check_R() is True and l.Ry == 0.01
    l = hlv.LaserBeam()
    l.R = 0.02
    assert l.check_R() is True and (l.Rx, l.Ry) == (0.02, 0.02)
    l.M2x, l.M2y, l.M2 = math.nan, math.nan, math.nan
    assert l.check_M2() is False
    assert capfd.readouterr().err == "error: LaserBeam(), uninitialized M2 parameter.\n"


def test_rayleigh_lengths_and_their_inverse(capfd):
    l = hlv.LaserBeam()
    assert math.isnan(l.get_zR()) and capfd.readouterr().err == NO_SPOT
    l.R = 0.02
    assert l.get_zR() == pytest.approx(1.2200359819766187, rel=1e-15)
    assert (l.Rx, l.Ry, l.M2x, l.M2y) == (0.02, 0.02, 1.0, 1.0)
    l.set_M2(1.3)
    assert l.get_zR() == pytest.approx(1.2200359819766187 / 1.3, rel=1e-15)
    assert l.get_zRx() == l.get_zRy() == pytest.approx(1.2200359819766187, rel=1e-15)
    l.set_zR(2.4400719639532374)
    assert l.get_M2() == pytest.approx(0.5, rel=1e-15)
    fresh = hlv.LaserBeam()
    fresh.R = 0.02
    fresh.set_zRx(1.0)
    assert fresh.M2x == pytest.approx(1.2200359819766187, rel=1e-15) and math.isnan(fresh.M2y)


def test_vector_attributes_are_arrays_and_refuse_lists():
    l = hlv.LaserBeam()
    a, b = l.direction, l.get_direction()
    assert a.shape == (3, 1) and a.ravel().tolist() == [-30.0, 0.0, -1000.0]
    a[0, 0] = 5.0
    assert b[0, 0] == -30.0 and l.direction[0, 0] == -30.0   # copies
    l.set_direction(0, 0, 2)
    assert l.direction.ravel().tolist() == [0.0, 0.0, 2.0]   # not normalised
    l.position = np.array([0.001, 0.0, 0.2])
    assert l.position.ravel().tolist() == [0.001, 0.0, 0.2]
    l.set_position(1.5)
    assert (l.get_position(), l.position.ravel().tolist()) == (1.5, [0.0, 0.0, 1.5])
    with pytest.raises(TypeError):
        l.direction = [0, 0, 1]
    with pytest.raises(ValueError, match="3 elements"):
        l.direction = np.ones(4)
    assert l.direction.ravel().tolist() == [0.0, 0.0, 2.0]


@pytest.mark.parametrize("name, value, error", [
    ("number_of_pulses", -1, OverflowError),
    ("min_number_of_gammas_per_slice", 2.0, TypeError),
    ("wavelength", "green", TypeError),
])
def test_attribute_setters_refuse_what_they_cannot_hold(name, value, error):
    l = hlv.LaserBeam()
    before = getattr(l, name)
    with pytest.raises(error, match=f"in method 'LaserBeam_{name}_set', argument 2"):
        setattr(l, name, value)
    assert getattr(l, name) == before
    l.number_of_pulses = 0
    assert l.number_of_pulses == 0


def test_tracking_through_a_lattice_appends_the_photons_and_sets_the_timing():
    hlv.rng_set_seed(5)
    line = hlv.Lattice()
    line.append(hlv.Drift(0.5))
    line.append(laser(min_number_of_gammas_per_slice=0))
    out = line.track(electrons())
    ps = out.get_phase_space("%mass %Q %Pc %xp")
    photons = ps[ps[:, 0] == 0]
    assert len(out) == 400 + len(photons) and len(photons) > 20
    assert np.all(photons[:, 1] == 0) and np.all(photons[:, 2] > 0)
    assert out.S == pytest.approx(1.5)
    element = line[1]
    assert type(element) is hlv.LaserBeam
    # The electrons reach the laser point 1 m from the line's start at t = 1000 / beta.
    assert element.tLaser_IP == pytest.approx(1000.0 / (1000.0 / math.hypot(ME, 1000.0)), abs=0.1)
    assert element.clone().tLaser_IP == element.tLaser_IP
    line.unset_t0()
    assert math.isnan(element.tLaser_IP) and element.t0_is_unset()


def test_photons_lighter_than_nmin_are_dropped_but_their_recoil_stays():
    line = hlv.Lattice()
    line.append(laser(Nmin=1e30))   # weighted events: each photon stands for a share of one
    out = line.track(electrons())
    assert len(out) == 400
    assert out.get_phase_space("%Pc").mean() < 1000.0 - 1e-3


def test_a_volume_forgets_the_timing_of_its_laser():
    l = laser()
    volume = hlv.Volume()
    volume.add_ref(l, 0.0, 0.0, 0.0)
    l.tLaser_IP = 3.0
    volume.unset_t0()
    assert math.isnan(l.tLaser_IP)


def test_a_refused_run_says_why(capfd):
    line = hlv.Lattice()
    line.append(hlv.LaserBeam(1.0))
    out = line.track(electrons(10))
    assert capfd.readouterr().err == NO_SPOT + "error: tracking is interrupted\n"
    assert len(out) == 10
    line = hlv.Lattice()
    line.append(laser())
    out = line.btrack(electrons(10))
    assert capfd.readouterr().err == "error: backtracking is not implemented in LaserBeam\n"
    assert len(out) == 10


def test_visitors_meet_the_laser_as_a_time_dependent_field():
    seen = []

    class Seen(hlv.UserVisitor):
        def visit(self, element):
            seen.append(type(element).__name__)

    line = hlv.Lattice()
    line.append(laser())
    line.accept(Seen())
    assert seen == ["Lattice", "LaserBeam"]
    assert hlv.Visitor().visit(line[0]) is None
