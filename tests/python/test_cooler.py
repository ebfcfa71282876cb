"""The electron cooler from Python: construction, the step count that follows the electron
mesh, the shared cooling-force tables, cooling an ion bunch in a lattice, the refusals and
stops of a run, and the debug dumps of HALVETRA_DEBUG."""
import inspect
import math
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat
from test_runs import while_held

PROTON = 938.27208816


def overloads(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n" % function + "".join("    %s\n" % p for p in prototypes))


COOLER_OVERLOADS = overloads("new_ElectronCooler",
                             *("ElectronCooler::ElectronCooler(%s)" % ",".join(["double"] * n) for n in range(5, -1, -1)))
SET_MESH_OVERLOADS = overloads(
    "ElectronCooler_set_electron_mesh",
    "ElectronCooler::set_electron_mesh(size_t,size_t,size_t,double,double,double,double)",
    "ElectronCooler::set_electron_mesh(size_t,MatrixNd const &,MatrixNd const &,MatrixNd const &,MatrixNd const &)",
    "ElectronCooler::set_electron_mesh(Mesh3d const &,Mesh3d const &,Mesh3d const &,Mesh3d const &)")


def protons(P, n=5, spread=0.0, seed=1):
    """A bunch of n protons of momentum P [MeV/c] (spread: relative rms), near the axis."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2] = rng.normal(0, 0.5, n), rng.normal(0, 0.5, n)
    M[:, 1], M[:, 3] = rng.normal(0, 0.2, n), rng.normal(0, 0.2, n)
    M[:, 5] = P * (1 + spread * rng.standard_normal(n))
    return hlv.Bunch6d(PROTON, 1e6, 1.0, M)


def matched_momentum(beta):
    return PROTON * beta / math.sqrt(1 - beta * beta)


def lattice_of(*elements):
    lattice = hlv.Lattice()
    for e in elements:
        lattice.append(e)
    return lattice


def test_construction_and_its_two_faces():
    c = hlv.ElectronCooler()
    assert (c.get_length(), c.get_nsteps()) == (0.0, 1)
    assert c.get_temperature() == pytest.approx((2 * 0.04 + 1.7e-4) / 3, rel=1e-14)
    c = hlv.ElectronCooler(2.0, 0.01, 0.005, 1e14, 0.1)
    assert isinstance(c, hlv.Element) and isinstance(c, hlv.Plasma)
    assert type(c.clone()) is hlv.ElectronCooler and c.get_length() == 2.0
    assert c.get_current(1, 1, 500)[:, 0] == pytest.approx(c.get_current_density(1, 1, 500)[:, 0] * c.get_area(),
                                                          rel=1e-15)
    assert c.get_current(1, 1, 500)[2, 0] < 0   # electrons moving along +z
    with pytest.raises(RuntimeError, match=r"^Plasma::Plasma\(\): the electron beam cannot be made$"):
        hlv.ElectronCooler(1.0, 0.01, 0.01, math.nan, 0.1)
    with pytest.raises(TypeError, match="new_ElectronCooler expected at most 5 arguments, got 6"):
        flat.new_ElectronCooler(1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError) as e:
        flat.new_ElectronCooler("x")
    assert str(e.value) == ("in method 'new_ElectronCooler', argument 1 of type 'double'\nAdditional information:\n"
                            + COOLER_OVERLOADS)


def test_steps_follow_the_electron_mesh(capfd):
    c = hlv.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.1)
    c.set_nsteps(20)
    assert (c.get_nsteps(), c.get_density_mesh().shape) == (20, (4, 4, 20))
    c.set_electron_mesh(8, 8, 50, 1e14, 0, 0, 0.1)
    assert (c.get_nsteps(), c.get_density_mesh().shape) == (50, (8, 8, 50))
    profile = np.full((3, 2), 1e14)
    c.set_electron_mesh(30, profile, 0 * profile, 0 * profile, 0 * profile + 0.1)
    assert (c.get_nsteps(), c.get_density_mesh().shape) == (30, (3, 2, 30))
    flat.Plasma_set_plasma_mesh(c, 4, 4, 12, 1e14, 0, 0, 0.1)   # the plasma's own form leaves the steps
    assert (c.get_nsteps(), c.get_density_mesh().shape) == (30, (4, 4, 12))
    with pytest.raises(TypeError) as e:
        flat.ElectronCooler_set_electron_mesh(c, "x", 8, 50, 1e14, 0, 0, 0.1)
    assert str(e.value) == ("in method 'ElectronCooler_set_electron_mesh', argument 2 of type 'size_t'\n"
                            "Additional information:\n" + SET_MESH_OVERLOADS)


ONES = np.ones((4, 4, 9))
PROFILE = np.ones((4, 3))


# (Each refusal says something of its own: the log does not repeat a line.)
@pytest.mark.parametrize("call, message", [
    (lambda c: c.advect(math.nan), "Plasma::advect(): the time step nan is not a finite time"),
    (lambda c: c.advect(math.inf), "Plasma::advect(): the time step inf is not a finite time"),
    (lambda c: c.advect(-math.inf), "Plasma::advect(): the time step -inf is not a finite time"),
    (lambda c: c.set_electron_mesh(4, 4, 9, 1e14, 0, 0, 1.0), "must move slower than light (speed 1 c)"),
    (lambda c: c.set_electron_mesh(4, 4, 9, 1e14, 0.6, 0, 0.9), "must move slower than light (speed 1.08"),
    (lambda c: c.set_electron_mesh(9, PROFILE, 0 * PROFILE, 0 * PROFILE, 2 * PROFILE), "(speed 2 c)"),
    (lambda c: c.set_electron_mesh(9, PROFILE, 0 * PROFILE, 0 * PROFILE, np.ones((4, 2))), "matrices"),
    (lambda c: c.set_electron_mesh(ONES, 0 * ONES, 0 * ONES, 3 * ONES), "(speed 3 c)"),
    (lambda c: c.set_electron_mesh(ONES, 0 * ONES, 0 * ONES, np.zeros((4, 4, 8))), "3d meshes"),
    (lambda c: c.set_electron_mesh(0, 0, 2**40, 1e14, 0, 0, 0.1), "more steps than an element takes"),
    (lambda c: c.set_electron_mesh(4, 4, 9, 1e14, 0, math.nan, 0.1),
     "Plasma::set_plasma_mesh(): the electron velocity (Vx, Vy, Vz) = (0, nan, 0.1) c is not a number"),
    (lambda c: c.set_electron_mesh(4, 4, 9, math.nan, 0, 0, 0.1),
     "Plasma::set_plasma_mesh(): the electron density nan 1/m^3 is not a finite density of 0 or more"),
    (lambda c: c.set_electron_mesh(4, 4, 9, -1e14, 0, 0, 0.1), "the electron density -1e+14 1/m^3 is not"),
    (lambda c: c.set_electron_mesh(9, PROFILE * [[1], [1], [math.inf], [1]], 0 * PROFILE, 0 * PROFILE, 0 * PROFILE),
     "the electron density inf 1/m^3 is not"),
    (lambda c: c.set_electron_mesh(ONES - 2 * (ONES.cumsum(2) == 9), 0 * ONES, 0 * ONES, 0 * ONES),
     "the electron density -1 1/m^3 is not"),
    (lambda c: c.set_temperature(math.nan, 1.7e-4), "ElectronCooler::set_temperature(): the transverse temperature "
     "T_r = nan eV is not a finite temperature of 0 or more; nothing is changed"),
    (lambda c: c.set_temperature(-1.0, 1.7e-4), "the transverse temperature T_r = -1 eV is not"),
    (lambda c: c.set_temperature(0.04, math.inf), "the longitudinal temperature T_l = inf eV is not"),
    (lambda c: c.set_temperature(0.04, -1e-300), "the longitudinal temperature T_l = -1e-300 eV is not"),
])
def test_a_refused_call_changes_nothing(call, message, capfd):
    # The electron beam, its state, its temperatures and the cooler's step count stay as
    # they were: a run after the refusal takes the steps it would have taken before.
    c = hlv.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.1)
    n = np.linspace(1e14, 2e14, 4 * 4 * 7).reshape(4, 4, 7)
    c.set_electron_mesh(n, 0 * n, 0 * n, 0 * n + 0.1)
    state = lambda: (c.get_nsteps(), c.get_density_mesh().tolist(), c.get_velocity(1.0, -2.0, 300.0).tolist(),
                     c.get_D_ele_r(), c.get_D_ele_l(), c.get_temperature())
    before = state()
    capfd.readouterr()
    call(c)
    assert message in capfd.readouterr().err
    assert state() == before


# (setter, arguments, the error line's words); the cooler below has rx = ry = 0.01 m,
# L = 2 m, and a guiding field of 0.075 T.
REFUSED_SETTINGS = [
    ("set_static_Bfield", (0.0, math.nan, 0.075),
     "Plasma::set_static_Bfield(): the field (Bx, By, Bz) = (0, nan, 0.075) T is not finite; nothing is changed"),
    ("set_static_Bfield", (math.inf, 0.0, 0.075), "the field (Bx, By, Bz) = (inf, 0, 0.075) T is not finite"),
    ("set_static_Bfield", (0.0, 0.0, -math.inf), "the field (Bx, By, Bz) = (0, 0, -inf) T is not finite"),
    ("set_static_Bfield", (0.0, 3e154, 0.075), "(0, 3e+154, 0.075) T is too strong"),
    ("set_Q", (math.nan,), "Plasma::set_Q(): the charge Q = nan e is not a finite charge; nothing is changed"),
    ("set_Q", (math.inf,), "the charge Q = inf e is not a finite charge"),
    ("set_Q", (-math.inf,), "the charge Q = -inf e is not a finite charge"),
    ("set_mass", (math.nan,), "Plasma::set_mass(): the mass m = nan MeV/c^2 is not a finite mass above 0; "
     "nothing is changed"),
    ("set_mass", (math.inf,), "the mass m = inf MeV/c^2 is not"),
    ("set_mass", (0.0,), "the mass m = 0 MeV/c^2 is not"),
    ("set_mass", (-0.51099895,), "the mass m = -0.510999 MeV/c^2 is not"),
    ("set_mass", (-1e-300,), "the mass m = -1e-300 MeV/c^2 is not"),
    ("set_radii", (0.0, 0.01), "Plasma::set_radii(): the radius rx = 0 m is not a finite radius above 0; "
     "nothing is changed"),
    ("set_radii", (0.01, -0.01), "the radius ry = -0.01 m is not"),
    ("set_radii", (math.nan, 0.01), "the radius rx = nan m is not"),
    ("set_radii", (0.01, math.nan), "the radius ry = nan m is not"),
    ("set_radii", (math.inf, 0.01), "the radius rx = inf m is not"),
    ("set_radii", (1e-300, 0.01), "make an ellipse too small to test points in"),
    ("set_length", (math.nan,), "Plasma::set_length(): the length L = nan m is not a finite length of 0 or more"),
    ("set_length", (-2.0,), "the length L = -2 m is not"),
]


@pytest.mark.parametrize("setter, args, message", REFUSED_SETTINGS)
def test_a_refused_setting_leaves_the_cooler_to_cool_as_before(setter, args, message, capfd):
    # The settings, and what a run makes of a bunch, are those of a cooler never asked.
    def cooler():
        c = hlv.ElectronCooler(2.0, 0.01, 0.01, 1e16, 0.1)
        c.set_static_Bfield(0.0, 0.0, 0.075)
        c.set_nsteps(4)
        return c

    settings = lambda c: (c.get_mass(), c.get_Q(), c.get_static_Bfield().tolist(), c.get_rx(), c.get_ry(),
                          c.get_area(), c.get_length(), c.get_temperature(), c.get_nsteps())
    asked, untouched = cooler(), cooler()
    capfd.readouterr()
    assert getattr(asked, setter)(*args) is None
    err = capfd.readouterr().err
    assert message in err and err.count("\n") == 1, err
    assert settings(asked) == settings(untouched)
    bunch = protons(matched_momentum(0.1) * 1.001, n=6, spread=1e-3)
    out = lattice_of(asked).track(bunch).get_phase_space()
    assert np.array_equal(out, lattice_of(untouched).track(bunch).get_phase_space())
    assert not np.array_equal(out, bunch.get_phase_space())   # the electrons acted


# (setter, a value a fresh cooler does not have, the fresh cooler's value, its getter)
SETTERS = [
    ("set_mass", (2 * 0.51099895,), (0.51099895,), lambda c: c.get_mass()),
    ("set_Q", (-2.0,), (-1.0,), lambda c: c.get_Q()),
    ("set_radii", (0.02, 0.005), (0.01, 0.01), lambda c: (c.get_rx(), c.get_ry())),
    ("set_length", (3.0,), (2.0,), lambda c: c.get_length()),
    ("set_temperature", (0.1, 1e-3), (0.04, 1.7e-4), lambda c: (c.get_D_ele_r(), c.get_D_ele_l())),
    ("set_static_Bfield", (0.01, 0.0, 0.05), (0.0, 0.0, 0.075), lambda c: c.get_static_Bfield().tolist()),
]


def test_each_setting_taken_and_set_back_leaves_a_cooler_that_cools_as_a_fresh_one(capfd):
    # Every setter takes a value other than the fresh cooler's (its getter says so), then
    # the fresh value back: the cooler then makes of a bunch exactly what a fresh one does,
    # and that is cooling.
    def cooler():
        c = hlv.ElectronCooler(2.0, 0.01, 0.01, 1e16, 0.1)
        c.set_static_Bfield(0.0, 0.0, 0.075)
        c.set_nsteps(4)
        return c

    fresh, reset = cooler(), cooler()
    for setter, other, back, getter in SETTERS:
        before = getter(reset)
        getattr(reset, setter)(*other)
        assert getter(reset) != before, setter
        getattr(reset, setter)(*back)
        assert getter(reset) == before, setter
    assert capfd.readouterr().err == ""
    bunch = protons(matched_momentum(0.1) * 1.001, n=6, spread=1e-3)
    out = lattice_of(reset).track(bunch)
    assert np.array_equal(out.get_phase_space(), lattice_of(fresh).track(bunch).get_phase_space())
    offset = lambda b: np.abs(b.get_phase_space("%Pc")[:, 0] - matched_momentum(0.1))
    assert np.all(offset(out) < offset(bunch))


@pytest.mark.parametrize("args, missing", [
    ((), None), ((0, 0, 0, 0, 0), None), ((2.5,), "rx = 0 m, ry = 0 m, density 0"),
    ((2.5, 0.014), "ry = 0 m, density 0"), ((2.5, 0.014, 0.014), "density 0"), ((2.5, 0.0, 0.014, 1e14, 0.1), "rx = 0 m"),
    ((2.5, 0.014, 0.014, 1e14, 0.1), "")])
def test_a_cooler_given_its_electron_beam_later_says_so_when_tracked_without_one(args, missing, capfd):
    # Every argument is 0 when missing: a cooler whose electron beam comes later.  Tracked
    # without one (a radius or the density 0), a cooler of non-zero length says what is
    # missing in one warning line (the same line again, pass after pass, is dropped by the
    # log), and its particles only move through its field.
    c = hlv.ElectronCooler(*args)
    assert c.get_nsteps() == 1 and c.get_temperature() == pytest.approx((2 * 0.04 + 1.7e-4) / 3, rel=1e-14)
    if not args:
        c.set_length(3.0)
        missing = "rx = 0 m, ry = 0 m, density 0"
    c.set_static_Bfield(0.0, 0.0, 0.075)
    bunch = protons(matched_momentum(0.1) * 1.001, n=4)
    capfd.readouterr()
    out = lattice_of(c).track(bunch)
    err = capfd.readouterr().err
    if missing:
        assert err == (f"warning: ElectronCooler::track_beam(): the cooler of length {c.get_length():g} m has no "
                       f"electron beam ({missing}): its particles only move through its field\n")
        field = hlv.ElectronCooler(c.get_length(), 0.014, 0.014, 0.0, 0.1)
        field.set_static_Bfield(0.0, 0.0, 0.075)
        assert np.array_equal(out.get_phase_space(), lattice_of(field).track(bunch).get_phase_space())
    else:
        assert "warning" not in err
    if args == (2.5, 0.014, 0.014, 1e14, 0.1):
        assert not np.array_equal(out.get_phase_space("%Pc"), bunch.get_phase_space("%Pc"))   # the electrons acted


def test_help_says_what_the_guiding_field_is_and_its_unit():
    doc = " ".join(inspect.getdoc(hlv.ElectronCooler.set_static_Bfield).split())
    assert "set_static_Bfield(Plasma self, double Bx, double By, double Bz)" in doc
    assert "(Bx, By, Bz) [T]" in doc and "solenoid field that guides the electron beam" in doc
    assert "the fluid" not in doc


@pytest.mark.parametrize("args, message", [
    ((math.nan, 0.01, 0.01), "Plasma::Plasma(): the length L = nan m is not a finite length of 0 or more"),
    ((math.inf, 0.01, 0.01), "the length L = inf m is not"),
    ((-1.0, 0.01, 0.01), "the length L = -1 m is not"),
    ((1.0, math.nan, 0.01), "Plasma::Plasma(): the radius rx = nan m is not a finite radius of 0 or more"),
    ((1.0, 0.01, math.inf), "the radius ry = inf m is not"),
    ((1.0, 0.01, -math.inf), "the radius ry = -inf m is not"),
    ((1.0, -0.01, 0.01), "the radius rx = -0.01 m is not"),
])
def test_the_constructor_refuses_a_region_that_is_not_finite(args, message, capfd):
    with pytest.raises(RuntimeError, match=r"^Plasma::Plasma\(\): the electron beam cannot be made$"):
        hlv.ElectronCooler(*args, 1e14, 0.1)
    assert message in capfd.readouterr().err


@pytest.mark.parametrize("coordinate, value", [
    ("x", math.nan), ("xp", math.inf), ("y", -math.inf), ("yp", math.nan), ("t", math.inf), ("Pc", math.nan),
    ("Pc", math.inf), ("N", math.nan), ("N", math.inf)])
def test_a_particle_that_is_not_finite_is_lost_where_it_is_met_and_the_others_go_on(coordinate, value):
    # The others are tracked as they are without it.  A weight is carried by a drift
    # whatever it is: the cooler meets it after one.
    c = hlv.ElectronCooler(2.0, 0.01, 0.01, 1e15, 0.1)
    c.set_nsteps(4)
    line = lattice_of(hlv.Drift(0.5), c) if coordinate == "N" else lattice_of(c)
    M = protons(matched_momentum(0.1) * 1.001, n=5, spread=1e-3).get_phase_space("%x %xp %y %yp %t %Pc")
    rows = lambda b: sorted(map(tuple, b.get_phase_space("%x %xp %y %yp %t %Pc %N")))
    others = line.track(hlv.Bunch6d(PROTON, 1.0, 1.0, np.delete(M, 2, axis=0)))
    bunch = hlv.Bunch6d(PROTON, 1.0, 1.0, M)
    for i in range(5):
        bunch[i].N = 0.25   # the weight each particle of `others` has
    setattr(bunch[2], coordinate, value)
    out = line.track(bunch)
    assert rows(out) == rows(others)
    lost = line.get_lost_particles()
    assert lost.shape[0] == 1 and lost[0, 6] == (0.5 if coordinate == "N" else 0.0)


def test_an_ion_bunch_is_cooled_towards_the_electron_velocity():
    # Protons 0.4 % faster than electrons of 0.1 c: their mean offset and their spread
    # shrink along a dense cooler.
    beta_e = 0.1
    c = hlv.ElectronCooler(10.0, 0.01, 0.01, 5e18, beta_e)
    c.set_nsteps(20)
    P_e = matched_momentum(beta_e)
    bunch = protons(1.004 * P_e, n=50, spread=1e-3)
    out = lattice_of(c).track(bunch)
    before, after = bunch.get_phase_space("%Pc"), out.get_phase_space("%Pc")
    assert out.get_nlost() == 0
    assert abs(after.mean() - P_e) < 0.5 * abs(before.mean() - P_e)
    assert after.std() < before.std()
    assert out.get_S() == pytest.approx(10.0)


def test_protons_near_the_electron_velocity_are_pulled_towards_it_from_both_sides():
    # Electrons with the default temperatures, no guiding field: at relative velocities of
    # 10^-3 to 3 longitudinal spreads either way the friction brings the proton nearer the
    # electron velocity; none is pushed away (which would split a cooled beam in two).
    beta_e = 0.1
    c = hlv.ElectronCooler(3.0, 0.01, 0.01, 5e16, beta_e)
    sigma = c.get_D_ele_l()
    offsets = np.array([f * sign for f in (1e-3, 3e-3, 1e-2, 0.1, 0.5, 1.0, 3.0) for sign in (-1, 1)]) * sigma
    beta = (beta_e + offsets) / (1 + beta_e * offsets)
    M = np.zeros((offsets.size, 6))
    M[:, 5] = PROTON * beta / np.sqrt(1 - beta ** 2)
    out = lattice_of(c).track(hlv.Bunch6d(PROTON, 1.0, 1.0, M))
    Pc = out.get_phase_space("%Pc")[:, 0]
    beta_out = Pc / np.hypot(PROTON, Pc)
    after = (beta_out - beta_e) / (1 - beta_out * beta_e)
    assert np.all(np.abs(after) < np.abs(offsets)), after / offsets
    assert np.all(after * offsets > 0)   # and no further than to it


# The cooler of the README's example: 2.5 m, radii 14 mm, 0.5 A of 0.1 c electrons, 0.075 T.
EXAMPLE_DENSITY = 0.5 / (1.602176634e-19 * 0.1 * 299792458.0 * math.pi * 0.014 ** 2)


def example_cooler(T_l, length, steps, field=0.075, density=EXAMPLE_DENSITY):
    c = hlv.ElectronCooler(length, 0.014, 0.014, density, 0.1)
    c.set_static_Bfield(0.0, 0.0, field)
    c.set_temperature(0.04, T_l)
    c.set_nsteps(steps)
    return c


def offset_protons(plane, offsets):
    """Protons on the axis offset from the electrons' velocity: along the beam by a relative
    momentum offset, across it by an angle [rad] in x."""
    offsets = np.asarray(offsets, dtype=float)
    M = np.zeros((offsets.size, 6))
    M[:, 5] = matched_momentum(0.1) * (1 + offsets if plane == "along" else 1)
    if plane == "across":
        M[:, 1] = 1000 * offsets
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def offsets_of(plane, bunch):
    if plane == "along":
        return bunch.get_phase_space("%Pc")[:, 0] / matched_momentum(0.1) - 1
    return np.hypot(*bunch.get_phase_space("%xp %yp").T) / 1000


def exact_offset_ratio(plane, offset, cooler, tmp_path, monkeypatch):
    """The offset after the cooler over the offset before, integrated here from the force the
    cooler reports (HALVETRA_DEBUG, its first step) on protons at 1401 offsets from `offset`
    down to 1e-7 of it: the offset u falls as du/dz = F(u)/(P beta_z), so the cooler's
    length is z(u) = int_u^offset P beta_z/|F| du'.  Where the force vanishes the offset
    stays."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HALVETRA_DEBUG", "1")
    u = np.geomspace(offset, offset * 1e-7, 1401)
    lattice_of(cooler).track(offset_protons(plane, u))
    monkeypatch.delenv("HALVETRA_DEBUG")
    F = np.loadtxt(tmp_path / "cooling_force_beam.txt")[:u.size, 2 if plane == "along" else 0]
    stalls = np.flatnonzero(F >= 0)
    if stalls.size:
        u, F = u[:stalls[0]], F[:stalls[0]]
    P = matched_momentum(0.1) * (1 + u if plane == "along" else 1)
    beta_z = P / np.hypot(PROTON, P)
    per_log_u = matched_momentum(0.1) * beta_z / -F * u   # dz/d(ln u) [m]
    z = np.concatenate([[0.0], np.cumsum((per_log_u[1:] + per_log_u[:-1]) / 2 * -np.diff(np.log(u)))])
    L = cooler.get_length()
    if z[-1] < L:
        return u[-1] / offset if stalls.size else 0.0
    return float(np.exp(np.interp(L, z, np.log(u)))) / offset


# (T_l [eV], length [m], plane, offset, field [T], density [1/m^3]): the README's cooler
# with colder electrons along the beam and 4000 times longer; then offsets where a pass
# leaves 0.3-0.97 of them, the last two without a guiding field, with the unmagnetized
# friction alone of a denser beam.  At T_l = 0 the friction grows as 1/v^2 towards the
# electrons' velocity, which it reaches within the cooler.
STIFF_CASES = [(T_l, L, plane, 1e-5, 0.075, EXAMPLE_DENSITY) for plane in ("along", "across") for L in (2.5, 1e4)
               for T_l in (1.7e-4, 1e-5, 1e-6, 0.0)] + [
    (1e-5, 0.1, "along", 1e-4, 0.075, EXAMPLE_DENSITY), (0.0, 0.1, "along", 1e-4, 0.075, EXAMPLE_DENSITY),
    (1.7e-4, 2.5, "across", 1e-4, 0.075, EXAMPLE_DENSITY), (0.0, 100.0, "across", 1e-3, 0.075, EXAMPLE_DENSITY),
    (1.7e-4, 10.0, "along", 1e-5, 0.0, 1e17), (1.7e-4, 10.0, "across", 1e-5, 0.0, 1e18)]


@pytest.mark.parametrize("T_l, length, plane, offset, field, density", STIFF_CASES)
def test_ten_steps_take_an_offset_where_the_friction_takes_it(T_l, length, plane, offset, field, density, tmp_path,
                                                               monkeypatch):
    # A step pushed with the force at its start would overshoot where the friction changes
    # the offset by more than itself within the step (the 1e-5 eV case came out at 1.88
    # of its offset instead of 0.002); the cooler must integrate the friction over its
    # steps to within 1 % of the offset of the motion integrated here.
    cooler = lambda: example_cooler(T_l, length, 10, field=field, density=density)
    expected = exact_offset_ratio(plane, offset, cooler(), tmp_path, monkeypatch)
    out = lattice_of(cooler()).track(offset_protons(plane, [offset]))
    assert out.get_nlost() == 0
    assert offsets_of(plane, out)[0] / offset == pytest.approx(expected, abs=0.01)


# (T_l [eV], length [m], field [T], density [1/m^3]); the last one: no guiding field, the
# unmagnetized friction alone of a denser beam.
PASS_CASES = [(1e-5, 2.5, 0.075, EXAMPLE_DENSITY), (0.0, 2.5, 0.075, EXAMPLE_DENSITY),
              (1.7e-4, 1e4, 0.075, EXAMPLE_DENSITY), (1.7e-4, 10.0, 0.0, 1e18)]


@pytest.mark.parametrize("steps", [1, 2, 3, 10, 100])
@pytest.mark.parametrize("T_l, length, field, density", PASS_CASES)
def test_a_pass_never_carries_an_ion_across_the_electrons_velocity_or_away_from_it(T_l, length, field, density,
                                                                                     steps):
    # Friction alone: whatever the step count, an offset ends between 0 and where it began,
    # on its own side, along the beam (both signs; to the rounding of the momentum, a few
    # units of its last place) and across it (without a field, whose gyration turns the
    # angle, the angle keeps its sign).
    along = np.concatenate([s * np.geomspace(1e-8, 1e-3, 11) for s in (1, -1)])
    across = np.geomspace(1e-8, 1e-3, 11)
    c = example_cooler(T_l, length, steps, field=field, density=density)
    after = offsets_of("along", lattice_of(c).track(offset_protons("along", along))) / along
    rounding = 4 * np.spacing(matched_momentum(0.1)) / (matched_momentum(0.1) * np.abs(along))
    assert np.all((after >= -rounding) & (after <= 1 + rounding)), after
    out = lattice_of(c).track(offset_protons("across", across))
    assert np.all(offsets_of("across", out) <= across), offsets_of("across", out) / across
    if field == 0:
        assert np.all(out.get_phase_space("%xp")[:, 0] >= 0)


@pytest.mark.parametrize("field", [5e-324, 1e-323, 1e-320, 1e-300])
def test_a_guiding_field_too_weak_to_turn_anything_is_none(field):
    # A field whose square underflows is no field: ions that move with the electrons, or
    # near them, come out as they do without one (they were all lost at a subnormal field).
    c, none = example_cooler(1.7e-4, 0.25, 1, field=field), example_cooler(1.7e-4, 0.25, 1, field=0.0)
    bunch = offset_protons("along", [0.0, 1e-6, -1e-4, 1e-3])
    out = lattice_of(c).track(bunch)
    assert out.get_nlost() == 0 and lattice_of(c).track(bunch).get_phase_space().shape == (4, 6)
    assert out.get_phase_space() == pytest.approx(lattice_of(none).track(bunch).get_phase_space(), rel=1e-12, abs=0)


@pytest.mark.parametrize("steps", [1, 10, 100])
@pytest.mark.parametrize("T_l", [1e-6, 0.0])
def test_electrons_at_an_angle_to_the_field_never_throw_a_proton_off(T_l, steps):
    # Electrons moving at 0.1 mrad to the guiding field: the unmagnetized friction pulls a
    # proton towards their velocity, the magnetized one towards their velocity along the
    # field.  Between the two, no proton comes out at a larger angle, or further from the
    # electrons' momentum, than the furthest went in.
    c = example_cooler(T_l, 2.5, steps)
    c.set_electron_mesh(4, 4, steps, EXAMPLE_DENSITY, 1e-5, 0.0, 0.1)
    offsets = np.geomspace(1e-8, 1e-3, 6)
    M = np.zeros((12, 6))
    M[:, 1] = 0.1
    M[:6, 1] += 1000 * offsets
    M[:, 5] = matched_momentum(0.1)
    M[6:, 5] *= 1 + offsets
    bunch = hlv.Bunch6d(PROTON, 1.0, 1.0, M)
    out = lattice_of(c).track(bunch)
    angle = lambda b: np.hypot(*b.get_phase_space("%xp %yp").T)
    offset = lambda b: np.abs(b.get_phase_space("%Pc")[:, 0] / matched_momentum(0.1) - 1)
    assert out.get_nlost() == 0
    assert angle(out).max() <= angle(bunch).max() and offset(out).max() <= offset(bunch).max()


def test_tables_are_built_once_per_pair_of_spreads_and_dumped_when_debugging(capfd, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HALVETRA_DEBUG", "1")
    first, second = hlv.ElectronCooler(1.0, 0.01, 0.01, 1e14), hlv.ElectronCooler(2.0, 0.01, 0.01, 1e14)
    for c in (first, second):
        c.set_temperature(0.05, 3e-4)
    capfd.readouterr()
    first.compute_cooling_force()
    out = capfd.readouterr().out
    assert out == ("info: pre-computing the cooling force... info: done!\n"
                   "info: saving the cooling force on file 'cooling_force_[un]magnetized.txt'\n")
    sigma_r, sigma_l = first.get_D_ele_r(), first.get_D_ele_l()
    for name, scale in [("unmagnetized", sigma_r), ("magnetized_large", sigma_l),
                        ("magnetized_intermediate", sigma_l)]:
        rows = np.loadtxt(tmp_path / f"cooling_force_{name}.txt")
        assert rows.shape == (12800, 8)
        # the last node (10 spreads along both axes): the table next to the form of
        # electrons at rest, and their ratios
        v_perp, v_par, F_perp, F_par, A_perp, A_par, r_perp, r_par = rows[-1]
        assert (v_perp, v_par) == pytest.approx((10 * max(sigma_r, sigma_l) / scale if name == "unmagnetized" else 10,
                                                 10 * max(sigma_r, sigma_l) / scale if name == "unmagnetized" else 10))
        assert (r_perp, r_par) == pytest.approx((A_perp / F_perp, A_par / F_par), rel=1e-4)
    os.remove(tmp_path / "cooling_force_unmagnetized.txt")
    second.compute_cooling_force()
    assert capfd.readouterr().out == ""
    assert not (tmp_path / "cooling_force_unmagnetized.txt").exists()


def test_debug_dump_of_the_forces_changes_neither_results_nor_threads(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    c = hlv.ElectronCooler(2.0, 0.002, 0.002, 1e15, 0.1)
    c.set_nsteps(3)
    bunch = protons(matched_momentum(0.1) * 1.001, n=4)
    bunch[3].x = 5.0   # outside the electron beam: no line for it
    threads = hlv.cvar.number_of_threads
    plain = lattice_of(c).track(bunch).get_phase_space()
    monkeypatch.setenv("HALVETRA_DEBUG", "")
    dumped = lattice_of(c).track(bunch).get_phase_space()
    assert hlv.cvar.number_of_threads == threads
    assert np.array_equal(plain, dumped)
    assert "info: saving the cooling force on beam on file 'cooling_force_beam.txt'" in capfd.readouterr().out
    lines = (tmp_path / "cooling_force_beam.txt").read_text().splitlines()
    assert lines[0] == "# units are MeV/m" and len(lines) == 1 + 3 * 3
    forces = np.array([[float(v) for v in line.split()] for line in lines[1:]])
    assert forces.shape == (9, 9) and lines[1].startswith(" ")
    assert np.all(forces[:, 2] < 0) and np.all(forces[:, 6:] == 0)   # decelerated; no field, no magnetized part
    assert forces[:, 0:3] == pytest.approx(forces[:, 3:6], rel=1e-15)
    # A link planted under the dump's name is not followed: what it points at stays.
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me\n")
    os.remove(tmp_path / "cooling_force_beam.txt")
    os.symlink(victim, tmp_path / "cooling_force_beam.txt")
    lattice_of(c).track(bunch)
    assert victim.read_text() == "keep me\n"
    assert os.path.islink(tmp_path / "cooling_force_beam.txt")


def test_runs_that_cannot_go_on(capfd):
    c = hlv.ElectronCooler(1.0, 0.005, 0.005, 1e14, 0.1)
    bunch = protons(matched_momentum(0.1))
    capfd.readouterr()
    back = lattice_of(c).btrack(bunch)
    assert "error: backtracking not implemented in ElectronCooler\n" in capfd.readouterr().err
    assert np.array_equal(back.get_phase_space(), bunch.get_phase_space())
    c.set_Q(1e200)   # taken, being finite, but the square of the coupling overflows: a NaN force
    # Nothing the run computed can be trusted: it ends for its caller with the message.
    with pytest.raises(RuntimeError, match=r"^Nan in Electron Coooling computation \(ions\) @ S = 0 mm$"):
        lattice_of(hlv.Drift(0.5), c).track(bunch)
    assert "error: Nan in Electron Coooling computation (ions) @ S = 0 mm\n" in capfd.readouterr().err


# Run in a child: a cooler on one thread whose work lasts a minute or more (a table
# build, or 10^5 steps of 2000 protons), said "ready" just before; the parent interrupts
# it.  The next run finds or builds the tables (an interrupted build is done again) on
# every thread.  The child's own lines go where the library's info lines do not.
INTERRUPTED_CHILD = """
import functools
import os
import sys
import numpy as np
import Halvetra as hlv
print = functools.partial(print, file=os.fdopen(os.dup(1), "w"), flush=True)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
c = hlv.ElectronCooler(1.0, 0.01, 0.01, 1e15, 0.1)
c.set_temperature(0.041, 1.71e-4)   # tables of their own, built by the run or the call
if sys.argv[1] == "steps":
    c.compute_cooling_force()
    c.set_nsteps(100000)
M = np.zeros((2000, 6))
M[:, 5] = 938.27208816 * 0.1 / 0.99 ** 0.5 * (1 + 1e-3 * np.linspace(-1, 1, 2000))
line = hlv.Lattice()
line.append_ref(c)
state = lambda: (c.get_nsteps(), c.get_density_mesh().tolist(), c.get_D_ele_l())
before = state()
hlv.cvar.number_of_threads = 1
print("ready")
try:
    if sys.argv[1] == "tables":
        c.compute_cooling_force()
    else:
        line.track(hlv.Bunch6d(938.27208816, 1.0, 1.0, M))
    print("not interrupted")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
print("as it was:", state() == before)
hlv.cvar.number_of_threads = hlv.cvar.max_number_of_threads
c.set_nsteps(2)
print("next run S:", line.track(hlv.Bunch6d(938.27208816, 1.0, 1.0, M[:3])).get_S())
"""


@pytest.mark.parametrize("form", ["steps", "tables"])
def test_ctrl_c_stops_a_cooler_within_its_own_loops(form):
    # Uninterrupted, either call goes on for ten seconds or more: the answer, the
    # KeyboardInterrupt line, comes within a few (in milliseconds on an idle machine).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    lines, ready, answered = [], threading.Event(), threading.Event()
    with subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, form], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as child:

        def read():
            for line in child.stdout:
                lines.append(line.rstrip("\n"))
                ready.set()
                if line.startswith("KeyboardInterrupt"):
                    answered.set()

        reader = threading.Thread(target=read)
        reader.start()
        try:
            assert ready.wait(120), "the child never became ready"
            time.sleep(0.3)
            child.send_signal(signal.SIGINT)
            assert answered.wait(5), "the cooler was not interrupted"
            child.wait(timeout=120)
        finally:
            child.kill()
            child.wait()
            reader.join()
        err = child.stderr.read()
    assert child.returncode == 0, err
    assert lines == ["ready", "KeyboardInterrupt", "as it was: True", "next run S: 1.0"], err


def test_the_plasma_of_a_cooler_another_thread_tracks_is_left_alone():
    c = hlv.ElectronCooler(1.0, 0.005, 0.005, 1e14, 0.1)
    lattice = hlv.Lattice()
    lattice.append_ref(c)

    def meddle():
        for call in (lambda: c.set_plasma_mesh(4, 4, 8, 1e15, 0, 0, 0.2), lambda: c.get_density(0, 0, 1),
                     lambda: c.set_temperature(1.0, 1.0)):
            with pytest.raises(RuntimeError, match="another thread is tracking"):
                call()

    while_held(lattice, meddle)
    assert c.get_density_mesh().shape == (4, 4, 4)


def test_a_visitor_meets_the_cooler_as_an_element_of_its_own_class():
    class Kinds(hlv.UserVisitor):
        def __init__(self):
            super().__init__()
            self.kinds = []

        def visit(self, element):
            self.kinds.append(type(element).__name__)

    visitor = Kinds()
    lattice_of(hlv.Drift(1.0), hlv.ElectronCooler(1.0, 0.01, 0.01, 1e14)).accept(visitor)
    assert visitor.kinds == ["Lattice", "Drift", "ElectronCooler"]
