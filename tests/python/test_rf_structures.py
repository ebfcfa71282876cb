"""RF structures from Python: constructors and accessors of the pillbox cavity, the
standing- and travelling-wave structures, the travelling-wave field and the broadband
dielectric structure, and RF elements in a lattice."""
import math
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


def with_end_fields(field):
    field.enable_end_fields()
    return field


def map_1d(P_map=1.0, P_actual=1.0):
    return hlv.RF_FieldMap_1d(np.full(11, 1e6 + 0j), 0.01, -1, 1e9, 1, P_map, P_actual)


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
