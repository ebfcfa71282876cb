"""Space-charge engines from Python: construction, settings, forces and tracking."""
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816
K = 1.439964485044516e-9
ENGINES = [hlv.SpaceCharge_PIC_FreeSpace, hlv.SpaceCharge_PIC_LongCylinder_T, hlv.SpaceCharge_PIC_HorizontalPlates_T]


def protons_t(*xs, N=1.0):
    b = hlv.Bunch6dT(len(xs))
    for p, x in zip(b, xs):
        p.mass, p.Q, p.N, p.X = PROTON, 1.0, N, x
    return b


def gaussian_bunch(n=2000, Pc=100.0, N=1e6):
    rng = np.random.default_rng(1)
    b = hlv.Bunch6d(n)
    for p, row in zip(b, rng.standard_normal((n, 5))):
        p.mass, p.Q, p.N = PROTON, 1.0, N
        p.x, p.xp, p.y, p.yp, p.t = row[0], 0.1 * row[1], row[2], 0.1 * row[3], row[4]
        p.Pc = Pc
    return b


def test_p2p_forces_of_two_protons_at_rest():
    engine = hlv.SpaceCharge_P2P()
    assert engine.get_Dmin() == 1e-9
    F = engine.compute_force(protons_t(0.0, 1.0))
    assert F.shape == (2, 3)
    assert F[0].tolist() == [-K, 0.0, 0.0] and F[1].tolist() == [K, 0.0, 0.0]
    engine.set_Dmin(0.001)
    assert engine.get_Dmin() == 0.001
    for bad in (-1.0, 0.0, math.nan):
        engine.set_Dmin(bad)  # refused with an error line
        assert engine.get_Dmin() == 0.001


@pytest.mark.parametrize("cls", ENGINES)
def test_template_engines_construction_and_settings(cls):
    e = cls()
    assert (e.get_velocity_slices(), e.get_mirror_charge_tolerance(), e.get_smooth()) == (1, 0.01, 0.0)
    assert np.isnan(e.get_mirror()[0, :3]).all() and e.get_mirror()[0, 3:].tolist() == [1, 0, 0, 0]
    e.set_velocity_slices(0)
    assert e.get_velocity_slices() == 1
    e.set_mirror_charge_tolerance(-0.1)
    e.set_mirror_charge_tolerance(math.inf)
    assert e.get_mirror_charge_tolerance() == 0.01
    e.set_smooth(-2.5)
    assert e.get_smooth() == -2.5
    e.set_mirror(0.001, 0.002, 0.003)
    assert e.get_mirror().tolist() == [[1, 2, 3, 1, 0, 0, 0]]
    e.set_mirror(0.01, 0.0, 0.0, 0.3, 0.2, 0.1)
    f = cls(8)
    f.set_mirror(e.get_mirror())
    assert f.get_mirror().tolist() == e.get_mirror().tolist()
    f.set_mirror(np.array([0.01]))
    assert f.get_mirror().tolist() == [[0, 0, 10, 1, 0, 0, 0]]
    e.set_velocity_slices(4)
    copy = cls(e)
    assert (copy.get_velocity_slices(), copy.get_smooth()) == (4, -2.5)
    assert copy.get_mirror().tolist() == e.get_mirror().tolist()
    copy.set_velocity_slices(2)
    assert e.get_velocity_slices() == 4
    r = f.__assign__(e)
    assert r is f and f.get_velocity_slices() == 4 and f.get_mirror().tolist() == e.get_mirror().tolist()


@pytest.mark.parametrize("cls", ENGINES)
def test_a_nan_mirror_is_refused_but_a_nan_x_switches_it_off(cls):
    e = cls(8)
    e.set_mirror(0.001)
    on = e.get_mirror().tolist()
    for args in [(math.nan,), (0.0, math.nan, 0.0), (0.0, 0.0, 0.0, math.nan, 0.0, 0.0), (0.0, 0.0, math.inf)]:
        e.set_mirror(*args)
        assert e.get_mirror().tolist() == on, args
    e.set_mirror(math.nan, 0.0, 0.0)
    assert np.isnan(e.get_mirror()[0, :3]).all()
    # Off, a bunch across the plane loses nothing and feels no image.
    b = protons_t(-0.5, 0.5, 1.0, N=1e6)
    assert np.array_equal(e.compute_force(b), cls(8).compute_force(b))


@pytest.mark.parametrize("call, error, text", [
    (lambda: hlv.SpaceCharge_PIC_FreeSpace(16.0), TypeError, "argument 1 of type 'size_t'"),
    (lambda: hlv.SpaceCharge_PIC_FreeSpace(-1), OverflowError, "argument 1 of type 'size_t'"),
    (lambda: hlv.SpaceCharge_PIC_FreeSpace(None), TypeError, "invalid null reference in method "
     "'new_SpaceCharge_PIC_FreeSpace', argument 1 of type 'SpaceCharge_PIC< GreensFunction::IntegratedCoulomb > const &'"),
    (lambda: hlv.SpaceCharge_PIC_FreeSpace(8).__assign__(hlv.SpaceCharge_PIC_LongCylinder_T(8)), TypeError,
     "in method 'SpaceCharge_PIC_FreeSpace___assign__', argument 2 of type "
     "'SpaceCharge_PIC< GreensFunction::IntegratedCoulomb > const &'"),
    (lambda: hlv.SpaceCharge_PIC_FreeSpace(8).set_mirror('a'), TypeError, "Possible C/C++ prototypes are:"),
    (lambda: hlv.SpaceCharge_P2P().compute_force(3), TypeError,
     "in method 'SpaceCharge_compute_force', argument 2 of type 'Bunch6dT const &'"),
    (lambda: hlv.SpaceCharge_P2P().compute_force(None), TypeError, "invalid null reference"),
])
def test_bad_arguments_raise(call, error, text):
    with pytest.raises(error) as err:
        call()
    assert text in str(err.value)


def test_bounded_subclasses_take_their_boundary_in_metres():
    c = hlv.SpaceCharge_PIC_LongCylinder()
    assert c.get_aperture() == 1.0
    c = hlv.SpaceCharge_PIC_LongCylinder(32, 32, 32, 0.02)
    assert c.get_aperture() == 0.02
    c.set_aperture(0.03)
    c.set_aperture(-1.0)  # refused
    assert c.get_aperture() == 0.03
    h = hlv.SpaceCharge_PIC_HorizontalPlates(32, 32, 32)
    assert h.get_half_gap() == 1.0
    h.set_half_gap(0.02)
    assert h.get_half_gap() == 0.02
    # The subclasses serve as their template's engine.
    assert isinstance(c, hlv.SpaceCharge_PIC_LongCylinder_T) and isinstance(c, hlv.SpaceCharge)
    c.set_velocity_slices(3)
    assert c.get_velocity_slices() == 3


def test_pic_forces_of_degenerate_and_lost_particles():
    e = hlv.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    assert e.compute_force(hlv.Bunch6dT()).shape == (0, 3)
    assert e.compute_force(protons_t(1.0)).tolist() == [[0, 0, 0]]
    b = protons_t(0.0, 1.0, 2.0, 0.5)
    b[3].t_lost = 0.0
    F = e.compute_force(b)
    assert F[3].tolist() == [0, 0, 0]
    # A line of charges: a thin box across it, mirror-symmetric forces, nothing NaN.
    assert np.isfinite(F).all()
    assert F[0, 0] == pytest.approx(-F[2, 0], rel=1e-6)
    assert abs(F[1, 0]) < 1e-6 * abs(F[0, 0])


def test_pic_mirror_acts_on_bunch6dT_only():
    b6 = gaussian_bunch(500)
    e = hlv.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    before = e.compute_force(b6)
    e.set_mirror(0.0)
    assert np.array_equal(e.compute_force(b6), before)
    bt = hlv.Bunch6dT(500)
    rng = np.random.default_rng(2)
    for p, row in zip(bt, rng.standard_normal((500, 3))):
        p.mass, p.Q, p.N, p.X, p.Y, p.Z, p.Pz = PROTON, 1.0, 1e6, row[0], row[1], row[2], 100.0
    Z = np.array([p.Z for p in bt])
    F = e.compute_force(bt)
    behind = Z < 0
    assert behind.any() and np.isnan(F[behind]).all() and np.isfinite(F[~behind]).all()


def quaternion_matrix(w, x, y, z):
    """The matrix of the active rotation q v q* of a unit quaternion."""
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def test_a_turned_and_moved_cathode_turns_the_forces_with_it():
    """The engine works in the cathode's frame: a bunch moving away from a cathode, and the
    same bunch and cathode turned and moved together, feel the same forces (images
    included), turned with them."""
    rng = np.random.default_rng(5)
    n = 3000
    M = np.zeros((n, 9))
    M[:, [0, 2]] = rng.normal(0.0, 1.0, (n, 2))
    M[:, 4] = 4.0 + rng.normal(0.0, 0.5, n)             # mm above the plane
    M[:, [1, 3]] = rng.normal(0.0, 0.05, (n, 2))         # MeV/c
    M[:, 5] = 2.0 * (1.0 + 0.05 * rng.normal(0.0, 1.0, n))
    M[:, 6], M[:, 7], M[:, 8] = 0.51099895, -1.0, 1e5
    flat = hlv.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    flat.set_mirror(0.0)
    turned = hlv.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    turned.set_mirror(0.002, -0.001, 0.003, 0.3, 0.2, 0.1)
    for e in (flat, turned):
        e.set_mirror_charge_tolerance(0.0)   # images at any height
    mirror = turned.get_mirror()[0]
    R = quaternion_matrix(*mirror[3:])
    T = M.copy()
    T[:, [0, 2, 4]] = M[:, [0, 2, 4]] @ R.T + mirror[:3]
    T[:, [1, 3, 5]] = M[:, [1, 3, 5]] @ R.T
    F = flat.compute_force(hlv.Bunch6dT(M))
    G = turned.compute_force(hlv.Bunch6dT(T))
    # Without the images the forces would differ by far more than this.
    no_images = hlv.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(hlv.Bunch6dT(M))
    assert np.abs(no_images - F).max() > 1e-3 * np.abs(F).max()
    np.testing.assert_allclose(G, F @ R.T, rtol=0.0, atol=1e-9 * np.abs(F).max())


def drift_line(sc_nsteps, engine=None):
    drift = hlv.Drift(1.0)
    drift.set_sc_nsteps(sc_nsteps)
    drift.set_sc_engine(engine)
    lattice = hlv.Lattice()
    lattice.append(drift)
    return lattice


@pytest.fixture
def default_engine():
    saved = hlv.cvar.SC_engine
    yield saved
    hlv.cvar.SC_engine = saved


def slope_change(bunch, tracked, reference):
    """The linear part of the change of xp along x."""
    return np.polyfit(bunch.get_phase_space("%x")[:, 0], tracked[:, 0] - reference[:, 0], 1)[0]


def test_default_engine_is_used_by_lattice_tracking(default_engine):
    lattice = drift_line(5)
    bunch = gaussian_bunch(2000, Pc=100.0, N=1e4)
    hlv.cvar.SC_engine = None
    free = lattice.track(bunch).get_phase_space("%xp")
    hlv.cvar.SC_engine = default_engine
    with_pic = lattice.track(bunch).get_phase_space("%xp")
    hlv.cvar.SC_engine = hlv.SpaceCharge_P2P()
    with_p2p = lattice.track(bunch).get_phase_space("%xp")
    # Space charge defocuses: the slopes grow along x, alike for both engines.
    assert slope_change(bunch, with_pic, free) > 0
    assert slope_change(bunch, with_p2p, free) == pytest.approx(slope_change(bunch, with_pic, free), rel=0.2)


def test_an_element_engine_replaces_the_default(default_engine):
    bunch = gaussian_bunch(500, Pc=100.0, N=1e4)
    hlv.cvar.SC_engine = None
    kicked = drift_line(3, hlv.SpaceCharge_PIC_FreeSpace(16, 16, 16)).track(bunch).get_phase_space("%xp")
    free = drift_line(3).track(bunch).get_phase_space("%xp")
    assert slope_change(bunch, kicked, free) > 0


def test_the_default_engine_reads_as_its_own_class_and_its_setters_reach_tracking(default_engine):
    assert type(default_engine) is hlv.SpaceCharge_PIC_FreeSpace
    bunch = gaussian_bunch(500, Pc=100.0, N=1e4)
    plain = drift_line(3).track(bunch).get_phase_space("%xp")
    smoothed_engine = hlv.SpaceCharge_PIC_FreeSpace(32, 32, 32)
    smoothed_engine.set_smooth(2.0)
    smoothed = drift_line(3, smoothed_engine).track(bunch).get_phase_space("%xp")
    assert not np.array_equal(plain, smoothed)
    try:
        hlv.cvar.SC_engine.set_smooth(2.0)   # a fresh proxy of the one default engine
        assert default_engine.get_smooth() == 2.0
        assert np.array_equal(drift_line(3).track(bunch).get_phase_space("%xp"), smoothed)
    finally:
        default_engine.set_smooth(0.0)


@pytest.mark.parametrize("make", [
    hlv.SpaceCharge_P2P,
    hlv.SpaceCharge_PIC_FreeSpace,
    hlv.SpaceCharge_PIC_LongCylinder_T,
    hlv.SpaceCharge_PIC_LongCylinder,
    hlv.SpaceCharge_PIC_HorizontalPlates_T,
    hlv.SpaceCharge_PIC_HorizontalPlates,
])
def test_an_element_engine_reads_back_as_its_class_sharing_the_engine(make, default_engine):
    engine = make()
    drift = hlv.Drift(1.0)
    assert drift.get_sc_engine() is None
    drift.set_sc_engine(engine)
    lattice = hlv.Lattice()
    lattice.set_sc_engine(engine)
    for holder in (drift, lattice):
        assert type(holder.get_sc_engine()) is make
    hlv.cvar.SC_engine = engine
    assert type(hlv.cvar.SC_engine) is make
    # The same engine, not a copy: a change through one proxy is seen through the others.
    read = drift.get_sc_engine()
    if make is hlv.SpaceCharge_P2P:
        read.set_Dmin(0.5)
        assert engine.get_Dmin() == hlv.cvar.SC_engine.get_Dmin() == 0.5
    else:
        read.set_smooth(1.5)
        assert engine.get_smooth() == hlv.cvar.SC_engine.get_smooth() == 1.5
    del engine, read
    lattice.set_sc_engine(None)
    hlv.cvar.SC_engine = None
    assert drift.get_sc_engine().compute_force(protons_t(0.0, 1.0)).shape == (2, 3)   # kept alive by the drift


# --- frozen space-charge fields -----------------------------------------------------------

def sphere_t(n=4000, charge=1e9, Pz=0.0):
    rng = np.random.default_rng(3)
    points = rng.uniform(-1, 1, (3 * n, 3))
    points = points[(points ** 2).sum(axis=1) <= 1][:n]
    b = hlv.Bunch6dT(n)
    for p, r in zip(b, points):
        p.mass, p.Q, p.N, p.X, p.Y, p.Z, p.Pz = PROTON, 1.0, charge / n, r[0], r[1], r[2], Pz
    return b


FOUR_PI_EPS0 = 694.4615417756247


def test_frozen_field_constructors_and_boundaries():
    b = sphere_t(500)
    field = hlv.SpaceCharge_Field(b, 16, 16, 16)
    assert isinstance(field, hlv.Element) and not field.is_empty()
    assert hlv.SpaceCharge_Field().is_empty()
    E, B = hlv.SpaceCharge_Field().get_field(0, 0, 0, 0)
    assert E.tolist() == [0, 0, 0] and B.tolist() == [0, 0, 0]
    assert hlv.SpaceCharge_Field_LongCylinder(b, 32, 32, 32, 4).get_aperture() == 0.001
    pipe = hlv.SpaceCharge_Field_LongCylinder(b, 16, 16, 16, 1, 0.02)
    assert pipe.get_aperture() == 0.02
    clone = pipe.clone()
    assert type(clone) is hlv.SpaceCharge_Field_LongCylinder and clone.get_aperture() == 0.02
    assert np.array_equal(clone.get_field(0.3, 0.1, 0.2, 0)[0], pipe.get_field(0.3, 0.1, 0.2, 0)[0])
    assert hlv.SpaceCharge_Field_HorizontalPlates(b, 16, 16, 16, 4, 0.01).get_hgap() == 0.01
    with pytest.raises(ValueError, match="at least 8 mesh nodes"):
        hlv.SpaceCharge_Field(b, 4, 16, 16)
    with pytest.raises(ValueError, match="positive finite length"):
        hlv.SpaceCharge_Field_HorizontalPlates(b, 16, 16, 16, 1, -0.01)
    with pytest.raises(TypeError, match="argument 1 of type 'Bunch6dT const &'"):
        hlv.SpaceCharge_Field(hlv.Bunch6d(2), 16, 16, 16)


def test_frozen_field_matches_the_pic_engine_and_the_point_charge():
    charge = 1e9
    b = sphere_t(4000, charge)
    field = hlv.SpaceCharge_Field(b, 32, 32, 32)
    F = hlv.SpaceCharge_PIC_FreeSpace(32, 32, 32).compute_force(b)
    rows = range(0, 4000, 37)
    E = np.array([field.get_field(b[i].X, b[i].Y, b[i].Z, 0)[0] for i in rows])
    assert np.abs(E * 1e-6 - F[list(rows)]).max() < 0.1 * np.abs(F).max()
    far = field.get_field(0.0, 20.0, 0.0, 0.0)[0]
    assert far[1] == pytest.approx(charge / (FOUR_PI_EPS0 * 400), rel=3e-3)  # the centroid is off 0 by sampling


def test_frozen_field_queries():
    b = sphere_t(4000, 1e9, Pz=100.0)
    field = hlv.SpaceCharge_Field(b, 16, 16, 16)
    x = np.linspace(-0.5, 0.5, 7)
    Q = field.get_Q(x, np.zeros(7), np.zeros(7))
    assert Q.shape == (7, 1) and Q[3, 0] == field.get_Q(0.0, 0.0, 0.0) > 0
    V = field.get_V(x, np.zeros(7), np.zeros(7))
    assert V.shape == (7, 3)
    assert V[:, 2] == pytest.approx(100.0 / math.hypot(100.0, PROTON))
    assert field.get_V(0.0, 0.0, 0.0).shape == (3, 1)
    assert field.get_Q(10.0, 0.0, 0.0) == 0.0
    assert field.get_Q(np.zeros(0), np.zeros(0), np.zeros(0)).shape == (0, 1)
    with pytest.raises(Exception):
        field.get_V(np.zeros(3), np.zeros(3), np.zeros(2))


C_LIGHT = 299792458.0


def straight_path_kick(field, x0, y0, z_from, z_to, Pz, Q=1.0, mass=PROTON, n=20001):
    """The momentum [MeV/c] that a charge moving at constant velocity along z at (x0, y0)
    picks up from `field` between z_from and z_to [mm]: the Lorentz force summed along the
    straight path (trapezoids in z, dt = dz / beta)."""
    z = np.linspace(z_from, z_to, n)
    E, B = field.get_field(np.full(n, x0), np.full(n, y0), z, np.zeros(n))
    beta = Pz / math.hypot(Pz, mass)
    force = np.column_stack((E[:, 0] - beta * C_LIGHT * B[:, 1], E[:, 1] + beta * C_LIGHT * B[:, 0], E[:, 2]))
    dp_dz = Q * force * 1e-9 / beta   # MeV/c per mm
    return ((dp_dz[1:] + dp_dz[:-1]) / 2 * np.diff(z)[:, None]).sum(axis=0)


def assert_same_kick(tracked, kick):
    # What is left once the integrator's tolerance is far below it is the probe's own small
    # deflection and slowing on its way, which the straight path leaves out: of second
    # order in the field, and largest in the nearly cancelling longitudinal kick.
    scale = np.linalg.norm(kick)
    assert tracked[:2] == pytest.approx(kick[:2], abs=3e-5 * scale)
    assert tracked[2] == pytest.approx(kick[2], abs=5e-4 * scale)


def frozen_field_volume(field, half_length=0.05):
    v = hlv.Volume()
    v.add(field, 0, 0, 0)
    v.set_s0(-half_length)
    v.set_s1(half_length)
    v.odeint_algorithm = "rk8pd"
    v.odeint_epsabs = 1e-10
    return v


# (Pz of the frozen bunch [MeV/c], impact point (x, y) [mm]): through the mesh of a bunch at
# rest, past it where the multipole series holds, and through a moving bunch's mesh, whose
# magnetic field adds to the kick.
KICK_CASES = [(0.0, (0.4, 0.1)), (0.0, (3.0, -1.0)), (500.0, (0.4, 0.1))]


@pytest.mark.parametrize("Pz_bunch, impact", KICK_CASES)
def test_a_particle_through_a_frozen_field_in_a_volume_gets_the_field_sum(Pz_bunch, impact):
    field = hlv.SpaceCharge_Field(sphere_t(2000, 1e9, Pz_bunch), 16, 16, 16)
    Pz = 1000.0
    probe = hlv.Bunch6dT(PROTON, 1.0, 1.0, np.array([[impact[0], 0.0, impact[1], 0.0, -50.0, Pz]]))
    X, Px, Y, Py, Z, Pz_out = frozen_field_volume(field).track(probe).get_phase_space("%X %Px %Y %Py %Z %Pz")[0]
    assert Z > 50.0   # it left the volume
    kick = straight_path_kick(field, impact[0], impact[1], -50.0, Z, Pz)
    tracked = np.array([Px, Py, Pz_out - Pz])
    assert np.linalg.norm(kick[:2]) > 1e-4
    assert_same_kick(tracked, kick)


@pytest.mark.parametrize("Pz_bunch, impact", KICK_CASES)
def test_a_frozen_field_in_a_lattice_kicks_through_its_volume(Pz_bunch, impact):
    field = hlv.SpaceCharge_Field(sphere_t(2000, 1e9, Pz_bunch), 16, 16, 16)
    Pc = 1000.0
    probe = hlv.Bunch6d(PROTON, 1.0, 1.0, np.array([[impact[0], 0.0, impact[1], 0.0, 0.0, Pc]]))
    # The element takes no room along a beam line: alone in a lattice it is passed at once.
    bare = hlv.Lattice()
    bare.append(field)
    assert bare.get_length() == 0.0
    assert np.array_equal(bare.track(probe).get_phase_space("%x %xp %y %yp %Pc"),
                          probe.get_phase_space("%x %xp %y %yp %Pc"))
    # Placed in a volume, which gives it its extent, it is tracked through like any field.
    lattice = hlv.Lattice()
    lattice.append(frozen_field_volume(field))
    out = lattice.track(probe)
    assert out.S == pytest.approx(0.1)
    xp, yp, Pc_out = out.get_phase_space("%xp %yp %Pc")[0]
    Pz_out = 1000.0 * Pc_out / math.sqrt(1e6 + xp * xp + yp * yp)
    tracked = np.array([Pz_out * xp / 1000.0, Pz_out * yp / 1000.0, Pz_out - Pc])
    kick = straight_path_kick(field, impact[0], impact[1], -50.0, 50.0, Pc)
    assert_same_kick(tracked, kick)


def test_a_first_space_charge_kick_acts_over_no_more_than_the_run(default_engine):
    # Two protons at rest 1 mm apart, tracked for 10 mm/c with kicks at intervals longer than
    # the run: whatever the interval, the kicks together act over the run, no longer.
    hlv.cvar.SC_engine = hlv.SpaceCharge_P2P()

    def kick(sc_dt_mm):
        v = hlv.Volume()
        v.add(hlv.Drift(1.0), 0, 0, 0)
        v.set_s0(-1000.0)
        v.set_s1(1000.0)
        v.dt_mm, v.t_max_mm, v.sc_dt_mm = 1.0, 10.0, sc_dt_mm
        return v.track(protons_t(0.0, 1.0)).get_phase_space("%Px")[:, 0]

    for sc_dt_mm in (1e300, 40.0, 15.0):
        assert kick(sc_dt_mm) == pytest.approx([-K * 10.0 * 1e-3, K * 10.0 * 1e-3], rel=1e-6)


# Run in a subprocess with the address space capped at 2 GiB above the interpreter, so that
# a request that is not refused stops at the cap instead of filling the machine.  A frozen
# field of 600^3 nodes needs tens of GB while it is made: refused before any mesh is
# allocated (it once filled its charge mesh, 1.7 GB, before the next one failed).  A PIC
# engine of 2^31 velocity slices holds no table of them (it once allocated 17 GB of slice
# edges per kick): its kick of a few particles visits only the slices that hold some.
HUGE_REQUESTS = textwrap.dedent("""
    import resource
    import numpy as np
    import Halvetra as hlv

    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 30),) * 2)
    rng = np.random.default_rng(1)
    M = np.zeros((50, 9))
    M[:, [0, 2, 4]] = rng.normal(0.0, 1.0, (50, 3))
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = rng.uniform(5.0, 50.0, 50), 0.51099895, -1.0, 1e6
    bunch = hlv.Bunch6dT(M)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        hlv.SpaceCharge_Field(bunch, 600, 600, 600)
        print("frozen field made")
    except MemoryError:
        print("MemoryError")
    print("grew by MB:", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) // 1024)
    engine = hlv.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    engine.set_velocity_slices(2**31)
    print("forces finite:", bool(np.isfinite(engine.compute_force(bunch)).all()))
""")


def test_requests_larger_than_the_machine_are_refused_or_need_no_table():
    out = subprocess.run([sys.executable, "-c", HUGE_REQUESTS], capture_output=True, text=True, timeout=120)
    lines = out.stdout.splitlines()
    assert lines[0] == "MemoryError", out.stderr
    assert int(lines[1].split(":")[1]) < 200, out.stdout
    assert lines[2] == "forces finite: True", out.stderr


def test_pic_slices_beyond_the_particle_count_give_the_forces_of_the_full_slice_loop():
    # The same 40 particles with 50 slices: alone (more slices than particles: only the
    # slices next to a particle's are visited) and followed by 30 lost particles (fewer
    # slices than particles: every slice is visited).  The lost ones take no part.
    rng = np.random.default_rng(2)
    M = np.zeros((70, 9))
    M[:, [0, 2, 4]] = rng.normal(0.0, 1.0, (70, 3))
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = rng.uniform(5.0, 50.0, 70), 0.51099895, -1.0, 1e6
    engine = hlv.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    engine.set_velocity_slices(50)
    alone = engine.compute_force(hlv.Bunch6dT(M[:40]))
    with_lost = hlv.Bunch6dT(M)
    for p in list(with_lost)[40:]:
        p.t_lost = 0.0   # lost before the kick
    among_lost = engine.compute_force(with_lost)
    assert np.abs(alone).max() > 0
    assert np.array_equal(alone, among_lost[:40])


# Bunches of electrons along z, each particle's momentum making gamma up to 3 10^311: the
# direct sum (whose frame's gamma once became infinite, its forces NaN from gamma 2 10^8 on)
# and the frozen field stay finite.  An ultra-relativistic bunch's forces almost vanish, and
# its lab-frame electric field does not depend on gamma (that of a line charge).
@pytest.mark.parametrize("Pz", [1e9, 1e100, 1.7e308])
def test_space_charge_of_the_fastest_bunches_stays_finite(Pz):
    def bunch(P):
        rng = np.random.default_rng(4)
        M = np.zeros((300, 9))
        M[:, [0, 2, 4]] = rng.normal(0.0, 1.0, (300, 3))
        M[:, 5], M[:, 6], M[:, 7], M[:, 8] = P, 0.51099895, -1.0, 1e6
        return hlv.Bunch6dT(M)

    slow = hlv.SpaceCharge_P2P().compute_force(bunch(1.0))
    fast = hlv.SpaceCharge_P2P().compute_force(bunch(Pz))
    assert np.isfinite(fast).all()
    assert np.abs(fast).max() < 1e-6 * np.abs(slow).max()
    E_reference = hlv.SpaceCharge_Field(bunch(1e6), 16, 16, 16).get_field(20.0, 0.0, 0.0, 0.0)[0]
    E = hlv.SpaceCharge_Field(bunch(Pz), 16, 16, 16).get_field(20.0, 0.0, 0.0, 0.0)[0]
    assert np.isfinite(E).all()
    assert E[0] == pytest.approx(E_reference[0], rel=0.2)
