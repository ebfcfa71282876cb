"""RF structures from Python: constructors and accessors of the pillbox cavity, the
standing- and travelling-wave structures, the travelling-wave field and the broadband
dielectric structure, and RF elements in a lattice."""
import math
import re
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Halvetra as hlv

TWO_PI_3 = 2 * math.pi / 3


def test_tw_structure_field_and_accessors():
    tw = hlv.TW_Structure(1e7, 0, 3e9, TWO_PI_3, 1)
    tw.set_t0(0.0)
    E, B = tw.get_field(10.0, 0, 0, 0)
    assert E[0] == pytest.approx(3143767.53, abs=0.01)
    assert B[1] == pytest.approx(0.01048648, abs=1e-8)
    assert tw.get_cell_length() == pytest.approx(0.0333103, abs=1e-7)
    assert tw.get_coefficients().shape == (1, 1)
    tw.set_coefficients(np.array([1e7, 1e6]), -1)
    assert tw.get_coefficients().ravel().tolist() == [1e7, 1e6]
    with pytest.raises(OverflowError, match="argument 3 of type 'int'"):
        tw.set_coefficients(np.array([1.0]), 2147483648)
    assert tw.get_coefficients().ravel().tolist() == [1e7, 1e6]
    with pytest.raises(TypeError, match="expected a vector array or a real scalar"):
        hlv.SW_Structure([1.0, 2.0], 3e9, 0.05, 1)


def test_pillbox_cavity_coefficients_window_and_radius():
    p = hlv.Pillbox_Cavity(np.array([[1e6, 2e5]]), 3e9, 0.05, 0.03)
    assert p.get_coefficients().tolist() == [[1e6, 2e5]]
    assert p.get_aperture_x() == pytest.approx(0.0382475799)
    assert p.get_z1() == pytest.approx(0.0015)
    p.set_z1(1.0)
    assert p.get_z1() == pytest.approx(0.0015)
    p.set_coefficients(np.array([1.0, 2.0, 3.0]))
    assert p.get_coefficients().shape == (1, 3)
    p.set_t0(0.0)
    assert math.isnan(p.get_field(40.0, 0, 0.5, 0)[0][2])
    on_axis = 1 + 2 * math.cos(math.pi * 0.5 / 50) + 3 * math.cos(2 * math.pi * 0.5 / 50)
    assert p.get_field(0, 0, 0.5, 0)[0][2] == pytest.approx(on_axis, rel=1e-3)
    d = hlv.Pillbox_Cavity()
    assert d.get_nsteps() == 10 and d.get_field(0, 0, 0, 0)[0][2] == 0.0


def test_sw_structure_and_cell_length():
    sw = hlv.SW_Structure(np.array([1e6, 2e5]), 3e9, 0.05, 2)
    assert sw.get_length() == pytest.approx(0.1)
    sw.set_cell_length(0.04)
    assert (sw.get_cell_length(), sw.get_length()) == (pytest.approx(0.04), pytest.approx(0.08))
    sw.set_static_Bfield(0, 0, 0.2)
    sw.set_t0(0.0)
    assert sw.get_field(0, 0, 10.0, 0)[1][2] == pytest.approx(0.2)
    E, B = sw.get_field_complex(3.0, 0, 10.0, 0)
    assert E.dtype == np.complex128


def test_tw_field_modes_and_refusals():
    profile = lambda v: np.full(5, v)
    f = hlv.TW_Field(2e7, profile(1e4), profile(5e3), profile(0.02), 3e9, TWO_PI_3, 3)
    E0 = math.sqrt(2 * math.pi * 3e9 * 2e7 * 5e3 / (299792458.0 * 0.02))
    assert abs(f.get_Ez()[0]) == pytest.approx(E0)
    g = hlv.TW_Field(np.full(40, 2e7), 50.0, 0.0, profile(1e4), profile(5e3), profile(0.02), 3e9, TWO_PI_3, 1)
    assert g.get_length() == pytest.approx(0.0333103, abs=1e-7)
    g.set_t0(0.0)
    assert g.get_field(0, 0, 10.0, -1e4)[0][2] == 0.0
    with pytest.raises(ValueError, match="group velocity"):
        hlv.TW_Field(np.full(10, 2e7), 50.0, 0.0, profile(1e4), profile(5e3), np.zeros(5), 3e9, TWO_PI_3, 1)
    with pytest.raises(ValueError, match="group velocity"):
        hlv.TW_Field(2e7, profile(1e4), profile(5e3), profile(-0.02), 3e9, TWO_PI_3, 3)
    assert hlv.TW_Field().get_field(0, 0, 0, 0)[0][2] == 0.0


def test_broadband_dielectric_structure(capfd):
    d = hlv.BroadbandDielectricStructure(0, 0, 0.001, 0.001, 0.001, 0.002, 10.0, 30.0, 3)
    assert (d.get_dt(), d.get_t0(), d.get_t1(), d.get_P_map()) == (10.0, 10.0, 30.0, 1.0)
    for n in range(3):
        d.set_field_n(n, *[np.full((3, 3, 3), float(n))] * 6)
    assert d.get_field(1.0, 1.0, 1.0, 25.0)[0][0] == pytest.approx(1.5)
    assert math.isnan(d.get_field(1.0, 1.0, 1.0, 31.0)[0][0])
    d.set_field_n(3, *[np.ones((3, 3, 3))] * 6)
    assert "resize(N)" in capfd.readouterr().err
    with pytest.raises(OverflowError):
        d.set_field_n(-1, *[np.ones((3, 3, 3))] * 6)
    with pytest.raises(ValueError):
        d.set_field_n(0, np.ones((3, 3, 3)), np.ones((2, 3, 3)), *[np.ones((3, 3, 3))] * 4)
    d.set_dt(2.5)
    assert (d.get_dt(), d.get_t1()) == (2.5, 30.0)
    d.resize(5)
    assert d.get_dt() == 5.0


@pytest.mark.parametrize("length", [-5.0, -1e-9, math.nan, math.inf])
def test_broadband_dielectric_structure_refuses_a_length_that_is_no_length(length):
    with pytest.raises(ValueError, match="^BroadbandDielectricStructure: the length must be finite and not negative"):
        hlv.BroadbandDielectricStructure(0, 0, 0.001, 0.001, 0.001, length, 10.0, 30.0, 3)
    assert hlv.BroadbandDielectricStructure(0, 0, 0.001, 0.001, 0.001, 0.0, 10.0, 30.0, 3).get_length() == 0.0


# Run in a subprocess.  N snapshots hold more than the machine's memory (each has six meshes
# of 64 doubles), though the list of them fits (a snapshot is well under 1 KiB before its
# meshes are made): the count is refused with MemoryError before the list is made, where it
# was once filled until the memory ran out; the address space is capped above the list, so
# that a run that does fill it stops early.  A refused resize leaves the structure as it was.
SNAPSHOTS_BEYOND_MEMORY = textwrap.dedent("""
    import os, resource
    import numpy as np
    import Halvetra as hlv

    def vm_bytes():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmSize")) * 1024

    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    with open("/proc/meminfo") as f:
        memory += next(int(l.split()[1]) for l in f if l.startswith("SwapTotal")) * 1024
    N = memory // (6 * 64 * 8) + 1
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + N * 1024 + (1 << 30),) * 2)
    d = hlv.BroadbandDielectricStructure(0, 0, 0.001, 0.001, 0.001, 0.002, 10.0, 30.0, 3)
    d.set_field_n(1, *[np.full((3, 3, 3), 2.0)] * 6)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for make in (lambda: hlv.BroadbandDielectricStructure(0, 0, 0.001, 0.001, 0.001, 0.002, 10.0, 30.0, N),
                 lambda: d.resize(N)):
        try:
            make()
            print("accepted")
        except MemoryError:
            print("MemoryError")
    print("grew by MB:", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) // 1024)
    print("as it was:", d.get_dt(), d.get_field(1.0, 1.0, 1.0, 20.0)[0][0])
""")


def test_snapshots_beyond_the_machines_memory_are_refused_before_allocating():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", SNAPSHOTS_BEYOND_MEMORY], env=env, capture_output=True,
                              text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the snapshots were not refused")
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    assert lines[:2] == ["MemoryError", "MemoryError"], done.stderr
    assert int(lines[2].split(":")[1]) < 16, lines[2]
    assert lines[3] == "as it was: 10.0 2.0"


def test_lattice_lists_its_rf_elements():
    lattice = hlv.Lattice()
    lattice.append(hlv.SW_Structure(1e6, 3e9, 0.05, 0.05))
    lattice.append(hlv.Drift(0.1))
    lattice.append(hlv.RF_FieldMap_1d(np.ones(11), 0.001, -1, 1e9, 1))
    assert [type(e).__name__ for e in lattice.get_rf_elements()] == ["SW_Structure", "RF_FieldMap_1d"]
    lattice.set_t0(5.0)
    assert all(e.t0_is_set() for e in lattice.get_rf_elements())
    lattice.scatter_elements("rf_element", 1, 1, 1, 0, 0, 0)
    lattice.align_elements("rf_element")


RF_FIELDS = {
    "SW_Structure": lambda: hlv.SW_Structure(2e7, 3e9, 299792458.0 / 6e9, 1.0),
    "TW_Structure": lambda: hlv.TW_Structure(1e7, 0, 3e9, TWO_PI_3, 1),
    "Pillbox_Cavity": lambda: hlv.Pillbox_Cavity(np.array([[1e6, 2e5]]), 3e9, 0.05, 0.03),
    "TW_Field": lambda: hlv.TW_Field(2e7, np.full(5, 1e4), np.full(5, 5e3), np.full(5, 0.02), 3e9, TWO_PI_3, 3),
    "RF_FieldMap_1d": lambda: hlv.RF_FieldMap_1d(np.ones(11), 0.01, -1, 1e9, 1),
}


@pytest.mark.parametrize("make", RF_FIELDS.values(), ids=RF_FIELDS.keys())
@pytest.mark.parametrize("t0", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("state", ["unset", "set", "followed"])
def test_a_t0_that_is_no_time_is_refused_and_changes_nothing(make, t0, state, capfd):
    field, leader = make(), make()
    leader.set_t0(7.0)
    if state == "set":
        field.set_t0(3.0)
    elif state == "followed":
        field.synchronize_with(leader)
    before = (field.t0_is_set(), field.t0_is_unset(), field.t0_is_synchronized(), field.get_t0())
    leader.synchronize_with(None)   # another error line first: the log drops a repeat of the line before
    capfd.readouterr()
    field.set_t0(t0)
    assert "the reference time t0 = %s mm/c is not a finite time" % t0 in capfd.readouterr().err
    assert (field.t0_is_set(), field.t0_is_unset(), field.t0_is_synchronized(), field.get_t0()) == before


def test_a_refused_t0_leaves_a_volume_run_through_the_cell_as_before(capfd):
    """An electron of 100 MeV/c through a 3 GHz standing-wave cell phased by hand: after
    set_t0(nan) on the cell, and after Volume.set_t0(inf), it still comes out, with the
    same momentum as before the refused calls (the cell kept its t0)."""
    cell = hlv.SW_Structure(2e7, 3e9, 299792458.0 / 6e9, 1.0)
    cell.set_t0(0.0)
    v = hlv.Volume()
    v.add(cell, 0, 0, 0)
    v.dt_mm = 0.5
    electron = hlv.Bunch6d(0.51099895, 1e10, -1.0, np.array([[0.0, 0, 0, 0, 0, 100.0]]))
    Pc = lambda: v.track(electron).get_phase_space("%Pc")
    before = Pc()
    assert before.shape == (1, 1) and before[0, 0] != 100.0
    cell.set_t0(math.nan)
    v.set_t0(math.inf)
    err = capfd.readouterr().err
    assert "t0 = nan mm/c" in err and "t0 = inf mm/c" in err
    after = Pc()
    assert after.shape == (1, 1) and after[0, 0] == before[0, 0]
    assert v.get_lost_particles().shape == (0, 11)



ELECTRON = 0.51099895


def profile(*values):
    return np.array(values, dtype=float)


def tw_field(P):
    return hlv.TW_Field(P, profile(1e4), profile(5000.0), profile(0.05), 3e9, TWO_PI_3, 30)


def switched_off(field):
    field.set_P_actual(0.0)
    return field


def with_end_fields(field):
    field.enable_end_fields()
    return field


def map_3d(P_map=1.0, P_actual=1.0):
    nodes = np.full((4, 4, 11), 1e6 + 2e5j)
    return hlv.RF_FieldMap_CINT(*[nodes] * 6, -0.01, -0.01, 0.005, 0.005, 0.01, -1, 1e9, 1, P_map, P_actual)


def map_2d(P_map=1.0, P_actual=1.0):
    nodes = np.full((11, 5), 1e6 + 0j)
    return hlv.RF_FieldMap_2d(nodes, nodes, 0, 0, 0.002, 0.01, -1, 1e9, 1, P_map, P_actual)


def map_1d(P_map=1.0, P_actual=1.0):
    return hlv.RF_FieldMap_1d(np.full(11, 1e6 + 0j), 0.01, -1, 1e9, 1, P_map, P_actual)


# Every RF field and structure switched off: by its power, by set_P_actual(0) or by
# coefficients of 0.
SWITCHED_OFF = {
    "TW_Field at 0 W": lambda: tw_field(0.0),
    "TW_Field set_P_actual(0)": lambda: switched_off(tw_field(1e6)),
    "TW_Field, a pulse of 0 W": lambda: hlv.TW_Field(np.zeros(40), 50.0, 0.0, profile(1e4, 1.2e4), profile(5e3, 4e3),
                                                     profile(0.02, 0.01), 3e9, TWO_PI_3, 1),
    "SW_Structure of 0 V/m": lambda: hlv.SW_Structure(np.zeros(2), 3e9, 0.05, 1.0),
    "TW_Structure of 0 V/m": lambda: hlv.TW_Structure(0.0, 0, 3e9, TWO_PI_3, 2),
    "Pillbox_Cavity of 0 V/m": lambda: hlv.Pillbox_Cavity(np.zeros((2, 2)), 3e9, 0.05, 0.03),
    "RF_FieldMap_1d at P_actual 0": lambda: map_1d(2e6, 0.0),
    "RF_FieldMap_1d_CINT set_P_actual(0)": lambda: switched_off(
        hlv.RF_FieldMap_1d_CINT(np.full(11, 1e6 + 0j), 0.01, -1, 1e9, 1)),
    "RF_FieldMap_2d at P_actual 0": lambda: map_2d(1.0, 0.0),
    "RF_FieldMap_CINT set_P_actual(0)": lambda: switched_off(map_3d()),
}
THREE_ELECTRONS = np.array([[0.0, 0.1, 0.0, 0.2, 0.0, 10.0],
                            [1.0, 0.0, -1.0, 0.3, 0.0, 10.0],
                            [0.5, -0.2, 0.5, 0.0, 5.0, 10.0]])


@pytest.mark.parametrize("make", SWITCHED_OFF.values(), ids=SWITCHED_OFF.keys())
@pytest.mark.parametrize("phased", [True, False], ids=["t0 0", "phased by the lattice"])
def test_an_rf_field_without_power_is_a_drift(make, phased, capfd):
    """A field switched off is 0 (not NaN) everywhere, and three electrons of 10 MeV/c
    cross it as they cross a drift of its length: x + L x', y + L y', t + L n / beta
    (n = |(x', y', 1)|), slopes and momentum unchanged."""
    field = make()
    if phased:
        field.set_t0(0.0)
    line = hlv.Lattice()
    line.append(field)
    out = line.track(hlv.Bunch6d(ELECTRON, 1.0, -1.0, THREE_ELECTRONS)).get_phase_space("%x %xp %y %yp %t %Pc")
    L = 1000.0 * field.get_length()
    for point in [(0.0, 0.0, 0.0, 0.0), (0.5, 0.2, 0.3 * L, 7.0), (-2.0, 1.5, L, -300.0)]:
        E, B = field.get_field(*point)
        assert E.tolist() == [0.0] * 3 and B.tolist() == [0.0] * 3, point

    drift = hlv.Lattice()
    drift.append(hlv.Drift(field.get_length()))
    through_drift = drift.track(hlv.Bunch6d(ELECTRON, 1.0, -1.0, THREE_ELECTRONS)).get_phase_space(
        "%x %xp %y %yp %t %Pc")
    x, xp, y, yp, t, P = THREE_ELECTRONS.T
    beta = P / np.hypot(P, ELECTRON)
    n = np.sqrt(1.0 + (xp ** 2 + yp ** 2) / 1e6)
    closed_form = np.column_stack([x + L * xp / 1000, xp, y + L * yp / 1000, yp, t + L * n / beta, P])
    assert out.shape == (3, 6)
    # Rounding over up to 3000 integration steps: 7e-14 of t at most.
    np.testing.assert_allclose(out, through_drift, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out, closed_form, rtol=1e-12, atol=1e-12)
    assert line.get_lost_particles().shape == (0, 11)
    assert "error" not in capfd.readouterr().err


def test_a_travelling_wave_structure_built_switched_off_switches_on_at_its_power():
    """TW_Field(0, ...) holds the map of 1 W: set_P_actual(P) gives the field of the
    structure built at P, whose on-axis amplitude at the entrance is
    sqrt(2 pi f P (R/Q) / (c vg))."""
    Q, R, vg = profile(1e4, 1.1e4, 1.3e4), profile(5e3, 4e3, 3.5e3), profile(0.03, 0.02, 0.012)
    off = hlv.TW_Field(0.0, Q, R, vg, 3e9, TWO_PI_3, 4)
    assert (off.get_P_map(), off.get_P_actual()) == (1.0, 0.0)
    off.set_P_actual(2e7)
    on = hlv.TW_Field(2e7, Q, R, vg, 3e9, TWO_PI_3, 4)
    for f in (off, on):
        f.set_t0(0.0)
        E0 = math.sqrt(2 * math.pi * 3e9 * 2e7 * 5e3 / (299792458.0 * 0.03))
        assert abs(f.get_field_complex(0, 0, 0, 0)[0][2]) == pytest.approx(E0, rel=1e-12)
    for point in [(0.0, 0.0, 10.0, 3.0), (1.0, -2.0, 55.0, 40.0), (3.0, 0.5, 120.0, -7.0)]:
        for a, b in zip(off.get_field(*point), on.get_field(*point)):
            np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-9 * np.abs(b).max())


# How C++ writes each power refused.
NOT_POWERS = [(-1.0, "-1"), (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]
WITH_POWERS = {
    "RF_FieldMap_1d": map_1d,
    "RF_FieldMap_2d": map_2d,
    "RF_FieldMap_CINT": map_3d,
    "BroadbandDielectricStructure": lambda P_map=1.0, P_actual=1.0: hlv.BroadbandDielectricStructure(
        0, 0, 0.001, 0.001, 0.001, 0.002, 10.0, 30.0, 3, P_map, P_actual),
}


@pytest.mark.parametrize("make", WITH_POWERS.values(), ids=WITH_POWERS.keys())
@pytest.mark.parametrize("P, text", NOT_POWERS + [(0.0, "0")])
def test_a_power_that_is_no_power_is_refused_and_changes_nothing(make, P, text, capfd):
    """A P_map that is not a finite power above 0, and a P_actual that is not a finite
    power of 0 or more: a constructor raises ValueError naming it, a setter writes an
    error line and keeps the field as it was."""
    with pytest.raises(ValueError, match=r"the power P_map = %s is not a finite power above 0$" % text):
        make(P, 1.0)
    if P != 0.0:
        with pytest.raises(ValueError, match=r"the power P_actual = %s is not a finite power of 0 or more$" % text):
            make(1.0, P)
    field = make(4.0, 1.0)
    if isinstance(field, hlv.BroadbandDielectricStructure):
        field.set_field_n(1, *[np.full((3, 3, 3), 2.0)] * 6)
    else:
        field.set_t0(0.0)
    point = (0.5, 0.5, 1.0, 20.0)
    before = [v.tolist() for v in field.get_field(*point)]
    assert before[0] != [0.0] * 3
    hlv.Drift(1.0).set_nsteps(-1)   # another error line first: the log drops a repeat of the line before
    capfd.readouterr()
    field.set_P_map(P)
    if P != 0.0:
        field.set_P_actual(P)
    err = capfd.readouterr().err
    assert "error: set_P_map(): the power P_map = %s is not a finite power above 0; nothing is changed\n" % text in err
    if P != 0.0:
        assert ("error: set_P_actual(): the power P_actual = %s is not a finite power of 0 or more; nothing is "
                "changed\n" % text) in err
    assert (field.get_P_map(), field.get_P_actual()) == (4.0, 1.0)
    assert [v.tolist() for v in field.get_field(*point)] == before


@pytest.mark.parametrize("P, text", NOT_POWERS)
def test_a_travelling_wave_field_refuses_an_input_power_that_is_no_power(P, text):
    with pytest.raises(ValueError, match=r"^TW_Field: the input power P = %s W is not a finite power of 0 or more$" % text):
        tw_field(P)
    pulse = np.full(10, 2e7)
    pulse[3] = P
    with pytest.raises(ValueError, match=r"^TW_Field: the input power Pin\[3\] = %s W is not" % text):
        hlv.TW_Field(pulse, 50.0, 0.0, profile(1e4), profile(5e3), profile(0.02), 3e9, TWO_PI_3, 1)


SCALED_BY_COEFFICIENTS = {
    "SW_Structure": lambda: hlv.SW_Structure(2e7, 3e9, 299792458.0 / 6e9, 1.0),
    "TW_Structure": lambda: hlv.TW_Structure(1e7, 0, 3e9, TWO_PI_3, 1),
    "Pillbox_Cavity": lambda: hlv.Pillbox_Cavity(np.array([[1e6, 2e5]]), 3e9, 0.05, 0.03),
}


@pytest.mark.parametrize("make", SCALED_BY_COEFFICIENTS.values(), ids=SCALED_BY_COEFFICIENTS.keys())
def test_a_structure_scaled_by_its_coefficients_refuses_a_power(make, capfd):
    """The analytic structures have no power: set_P_actual(0) would otherwise leave them
    running at full field without a word."""
    field = make()
    field.set_t0(0.0)
    before = [v.tolist() for v in field.get_field(1.0, 0.5, 0.5, 3.0)]
    assert before[0][2] != 0.0
    capfd.readouterr()
    field.set_P_actual(0.0)
    field.set_P_map(2.0)
    assert capfd.readouterr().err == (
        "error: set_P_actual(): this structure's field is scaled by its coefficients, not by a power; nothing is "
        "changed\n"
        "error: set_P_map(): this structure's field is scaled by its coefficients, not by a power; nothing is changed\n")
    assert [v.tolist() for v in field.get_field(1.0, 0.5, 0.5, 3.0)] == before


def test_a_travelling_wave_field_from_a_pulse_refuses_a_power(capfd):
    field = hlv.TW_Field(np.full(40, 2e7), 50.0, 0.0, profile(1e4), profile(5e3), profile(0.02), 3e9, TWO_PI_3, 1)
    field.set_t0(0.0)
    before = [v.tolist() for v in field.get_field(0.5, 0.0, 10.0, 500.0)]
    assert before[0][2] != 0.0
    capfd.readouterr()
    field.set_P_actual(0.0)
    assert capfd.readouterr().err == ("error: set_P_actual(): a TW_Field built from an input power waveform takes "
                                      "its power from it; nothing is changed\n")
    assert [v.tolist() for v in field.get_field(0.5, 0.0, 10.0, 500.0)] == before


# Elements whose end kicks read the field at the bunch's time.
WITH_END_FIELDS = {
    "SW_Structure": lambda: hlv.SW_Structure(1e6, 3e9, 0.05, 1.0),
    "TW_Structure": lambda: hlv.TW_Structure(1e7, 0, 3e9, TWO_PI_3, 1),
    "Pillbox_Cavity": lambda: hlv.Pillbox_Cavity(np.array([[1e6, 2e5]]), 3e9, 0.05, 0.03),
    "TW_Field": lambda: with_end_fields(
        hlv.TW_Field(2e7, profile(1e4), profile(5e3), profile(0.02), 3e9, TWO_PI_3, 3)),
    "RF_FieldMap_1d": lambda: with_end_fields(map_1d()),
}
TWO_GOOD = np.array([[0.3, 0.1, -0.2, 0.05, 0.0, 10.0], [-0.5, 0.0, 0.4, -0.1, 3.0, 10.0]])
NOT_FINITE = [(4, math.nan), (4, math.inf), (4, -math.inf), (0, math.nan)]


def with_one_bad(column, value):
    bad = TWO_GOOD[0].copy()
    bad[column] = value
    return np.vstack([TWO_GOOD[:1], bad, TWO_GOOD[1:]])


@pytest.mark.parametrize("make", WITH_END_FIELDS.values(), ids=WITH_END_FIELDS.keys())
@pytest.mark.parametrize("column, value", NOT_FINITE, ids=["t nan", "t inf", "t -inf", "x nan"])
@pytest.mark.parametrize("phased", [True, False], ids=["t0 0", "phased by the lattice"])
def test_one_particle_that_is_not_finite_is_lost_alone(make, column, value, phased):
    """Two electrons of 10 MeV/c come out of a field with end fields exactly as they do
    without a third whose t or x is not finite; that one is lost."""
    def run(rows):
        field = make()
        if phased:
            field.set_t0(0.0)
        line = hlv.Lattice()
        line.append(field)
        out = line.track(hlv.Bunch6d(ELECTRON, 1.0, -1.0, rows))
        return out.get_phase_space("%x %xp %y %yp %t %Pc"), line.get_lost_particles()

    alone, none_lost = run(TWO_GOOD)
    assert alone.shape == (2, 6) and none_lost.shape == (0, 11)
    assert not np.array_equal(alone[:, 5], TWO_GOOD[:, 5])   # the field did act
    out, lost = run(with_one_bad(column, value))
    assert out.tolist() == alone.tolist()
    assert lost.shape == (1, 11)


@pytest.mark.parametrize("column, value", NOT_FINITE, ids=["t nan", "t inf", "t -inf", "x nan"])
@pytest.mark.parametrize("phased", [True, False], ids=["t0 0", "phased by the volume"])
def test_one_particle_that_is_not_finite_is_lost_alone_in_a_volume(column, value, phased):
    """The same in a volume, whose run starts at the earliest finite time and whose
    autophase takes the mean of the finite particles."""
    def run(rows):
        cell = hlv.SW_Structure(1e6, 3e9, 0.05, 1.0)
        if phased:
            cell.set_t0(0.0)
        v = hlv.Volume()
        v.add(cell, 0, 0, 0)
        v.dt_mm = 0.5
        bunch = hlv.Bunch6d(ELECTRON, 1.0, -1.0, rows)
        Pc = None if phased else v.autophase(hlv.Bunch6dT(bunch))
        return v.track(bunch).get_phase_space("%x %xp %y %yp %t %Pc"), v.get_lost_particles(), Pc

    alone, none_lost, Pc_alone = run(TWO_GOOD)
    assert alone.shape == (2, 6) and none_lost.shape == (0, 11)
    out, lost, Pc = run(with_one_bad(column, value))
    assert out.tolist() == alone.tolist() and Pc == Pc_alone
    assert lost.shape == (1, 11)


@pytest.mark.parametrize("t0", [math.nan, math.inf, -math.inf])
def test_the_dielectric_structure_refuses_a_t0_that_is_no_time(t0, capfd):
    d = hlv.BroadbandDielectricStructure(0, 0, 0.001, 0.001, 0.001, 0.002, 10.0, 30.0, 3)
    d.set_field_n(1, *[np.full((3, 3, 3), 2.0)] * 6)
    capfd.readouterr()
    d.set_t0(t0)
    assert capfd.readouterr().err == (
        "error: set_t0(): the reference time t0 = %s mm/c is not a finite time; nothing is changed\n" % t0)
    assert d.get_t0() == 10.0
    d.resize(3)
    assert d.get_dt() == 10.0 and d.get_field(1.0, 1.0, 1.0, 20.0)[0][0] == 2.0


# --- powers each in its range whose field together is not finite ---------------------------
#
# The field is the map's nodes times sqrt(P_actual / P_map): a P_map of the smallest
# double, or a ratio of 1e310, scale them by infinity, whatever the nodes; nodes of 1e300
# V/m run at 1e20 times their power are scaled beyond the largest double.

def map_1d_of_1e300(P_map=1.0, P_actual=1.0):
    return hlv.RF_FieldMap_1d(np.full(11, 1e300 + 0j), 0.01, -1, 1e9, 1, P_map, P_actual)


WITH_NODES = dict(WITH_POWERS, **{"RF_FieldMap_1d of 1e300 V/m": map_1d_of_1e300})
# (make, P_map and P_actual built, the setter, the power given, as C++ writes the three)
INFINITE_PAIRS = [
    (WITH_POWERS, (1.0, 1.0), "P_map", 5e-324, ("4.94066e-324", "P_actual", "1"), "inf"),
    (WITH_POWERS, (1e-300, 1.0), "P_actual", 1e10, ("1e+10", "P_map", "1e-300"), "inf"),
    ({"RF_FieldMap_1d of 1e300 V/m": map_1d_of_1e300}, (1.0, 1.0), "P_actual", 1e20, ("1e+20", "P_map", "1"), "1e+10"),
]
INFINITE_CASES = [pytest.param(make, *rest, id=f"{name}, set_{rest[1]}({rest[2]:g})")
                  for makers, *rest in INFINITE_PAIRS for name, make in makers.items()]


def with_snapshots(field):
    if isinstance(field, hlv.BroadbandDielectricStructure):
        field.set_field_n(1, *[np.full((3, 3, 3), 2.0)] * 6)
    else:
        field.set_t0(0.0)
    return field


@pytest.mark.parametrize("make, built, power, P, texts, scale", INFINITE_CASES)
def test_powers_whose_field_together_is_not_finite_are_refused_and_change_nothing(make, built, power, P, texts,
                                                                                   scale, capfd):
    """A constructor raises ValueError naming both powers; a setter writes an error line
    naming its power beside the other and keeps the field as it was."""
    P_map, P_actual = (P, built[1]) if power == "P_map" else (built[0], P)
    with pytest.raises(ValueError, match=r": the powers P_map = %s and P_actual = %s give a field that is not finite: "
                       r"the map's nodes, up to \S+, times sqrt\(P_actual / P_map\) = %s$" % (
                           re.escape("%g" % P_map if P_map != 5e-324 else texts[0]), re.escape("%g" % P_actual),
                           re.escape(scale))):
        make(P_map, P_actual)
    field = with_snapshots(make(*built))
    point = (0.5, 0.5, 1.0, 20.0)
    before = [v.tolist() for v in field.get_field(*point)]
    assert np.isfinite(before).all() and before[0] != [0.0] * 3
    hlv.Drift(1.0).set_nsteps(-1)   # another error line first: the log drops a repeat of the line before
    capfd.readouterr()
    getattr(field, "set_" + power)(P)
    value, other, other_value = texts
    assert re.fullmatch(r"error: set_%s\(\): the power %s = %s beside %s = %s would give a field that is not finite: "
                        r"the map's nodes, up to \S+, times sqrt\(P_actual / P_map\) = %s; nothing is changed\n" % (
                            power, power, re.escape(value), other, re.escape(other_value), re.escape(scale)),
                        capfd.readouterr().err)
    assert (field.get_P_map(), field.get_P_actual()) == built
    assert [v.tolist() for v in field.get_field(*point)] == before


# Just inside: a scale of 3.2e153 on nodes of 1e6 V/m, and of 3.2e7 on nodes of 1e300 V/m.
@pytest.mark.parametrize("make, P_map, P_actual, node", [(map_1d, 1e-300, 1e7, 1e6),
                                                          (map_1d_of_1e300, 1.0, 1e15, 1e300)])
def test_powers_whose_field_is_finite_however_large_are_taken(make, P_map, P_actual, node):
    field = make(P_map, P_actual)
    field.set_t0(0.0)
    Ez = field.get_field(0.0, 0.0, 20.0, 0.0)[0][2]
    assert Ez == pytest.approx(node * math.sqrt(P_actual / P_map), rel=1e-12)
    field.set_P_map(P_map / 2)   # a scale sqrt(2) larger: still finite
    assert field.get_P_map() == P_map / 2


# A travelling-wave structure drives into its entrance the field sqrt(2 pi f P (R/Q) / (c vg))
# from an input power P (in table mode the same, k = 2 pi f / c): a power so high that the
# field overflows is refused, as in the 1e300 W, and one far beyond any structure's
# but whose field is finite is taken.
F_TW, R_TW, VG_TW = 3e9, 5e3, 0.02
CLIGHT = 299792458.0


def tw_at(P):
    return hlv.TW_Field(P, profile(1e4), profile(R_TW), profile(VG_TW), F_TW, TWO_PI_3, 3)


def tw_pulse(sample):
    pulse = np.full(10, 2e7)
    pulse[3] = sample
    return hlv.TW_Field(pulse, 50.0, 0.0, profile(1e4), profile(R_TW), profile(VG_TW), F_TW, TWO_PI_3, 1)


@pytest.mark.parametrize("make, name, P", [(tw_at, "P", 1e300), (tw_at, "P", sys.float_info.max),
                                           (tw_pulse, r"Pin\[3\]", 1.7e308), (tw_pulse, r"Pin\[3\]", 1e302)])
def test_a_travelling_wave_field_refuses_an_input_power_whose_field_overflows(make, name, P):
    with pytest.raises(ValueError, match=r"^TW_Field: the input power %s = %s W gives a field that is not finite "
                                         r"with these profiles$" % (name, re.escape("%g" % P))):
        make(P)


def test_a_travelling_wave_field_takes_a_power_far_beyond_any_structures_whose_field_is_finite():
    field = tw_at(1e290)
    E0 = math.sqrt(2 * math.pi * F_TW * R_TW / (CLIGHT * VG_TW)) * 1e145
    assert abs(field.get_Ez()[0]) == pytest.approx(E0, rel=1e-12)
    pulse = tw_pulse(1e298)
    pulse.set_t0(0.0)
    for t in [0.0, 200.0, 400.0, 2000.0]:
        E, B = pulse.get_field(0.5, 0.2, 10.0, t)
        assert np.isfinite(E).all() and np.isfinite(B).all(), t


def test_the_dielectric_structure_switched_off_keeps_its_static_fields_within_its_snapshots_span():
    """At P_actual 0 the snapshots add nothing: within their time span a particle sees
    the static fields alone, outside it it is lost, as help() says."""
    d = hlv.BroadbandDielectricStructure(0, 0, 0.001, 0.001, 0.001, 0.002, 10.0, 30.0, 3, 1.0, 0.0)
    for n in range(3):
        d.set_field_n(n, *[np.full((3, 3, 3), 5.0)] * 6)
    d.set_static_Efield(1.0, 2.0, 3.0)
    E, B = d.get_field(1.0, 1.0, 1.0, 20.0)
    assert E.ravel().tolist() == [1.0, 2.0, 3.0] and B.ravel().tolist() == [0.0] * 3
    assert np.isnan(d.get_field(1.0, 1.0, 1.0, 31.0)[0]).all()
    doc = " ".join(hlv.BroadbandDielectricStructure.set_P_actual.__doc__.split())
    assert ("At P_actual 0 the snapshots add nothing and only the static fields remain, within the snapshots' time "
            "span: a particle inside the window at a time outside it is lost, as at any power.") in doc
