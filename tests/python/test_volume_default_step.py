"""The step of a volume run that leaves dt_mm at its default: no integrator passes a placed
field between two samples of it, whatever the element, where it stands, and whether the run
goes in many cycles or one; autophase finds the crest; a step of the user's longer than a
placed field element is named on a warning line."""
import functools
import math

import numpy as np
import pytest

import Halvetra as hlv

ELECTRON = 0.51099895
C_MM = 299792458e3        # mm/s
ADAPTIVE = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"]
FIXED = ["leapfrog", "analytic", "implicit_midpoint", "yoshida4"]

# The standing-wave structure of four cells of 50 mm at 3 GHz, 20 MV/m.
SW_E0, SW_F, SW_CELL, SW_CELLS = 2e7, 3e9, 0.05, 4


def standing_wave(t0=79.5):
    sw = hlv.SW_Structure(SW_E0, SW_F, SW_CELL, SW_CELLS)
    sw.set_t0(t0)
    return sw


def volume_with(element, at_m, length_m=1.0):
    """A drift of the volume's length and the element placed at `at_m` along it."""
    v = hlv.Volume()
    v.add(hlv.Drift(length_m), 0, 0, 0)
    v.add(element, 0, 0, at_m)
    return v


def electrons(rows):
    """Bunch6d rows x [mm], xp [mrad], y, yp, t [mm/c], P [MeV/c] of electrons."""
    return hlv.Bunch6d(ELECTRON, 1.0, -1.0, np.array(rows, dtype=float))


def exit_momenta(v, bunch):
    return v.track(bunch).get_phase_space("%x %xp %y %yp %Pc")


def sw_exit_momentum(v, at_mm, t0s, Pc=10.0, dz=0.05):
    """Pz [MeV/c] of an electron on the axis after the structure, for each reference time
    in t0s: z is the variable, (t, Pz) the state, integrated by RK4 in steps of dz [mm]
    across the structure only (beyond it the electron drifts).  The field is
    E0 sin(pi z / L) cos(omega (t - t0)) on the axis, E0 read from the volume at a crest
    (the table it is interpolated from stands for E0 to 2e-4) and the shape checked there."""
    L = SW_CELL * 1000.0
    omega = 2 * math.pi * SW_F / C_MM
    t0_set = 79.5
    E0 = v.get_field(0.0, 0.0, at_mm + L / 2, t0_set)[0][2]
    for z, t in [(at_mm + 10.0, 0.0), (at_mm + 80.0, 17.0), (at_mm + 190.0, 300.0)]:
        expected = E0 * math.sin(math.pi * (z - at_mm) / L) * math.cos(omega * (t - t0_set))
        assert v.get_field(0.0, 0.0, z, t)[0][2] == pytest.approx(expected, rel=1e-6, abs=1e-6 * E0)
    t0s = np.asarray(t0s, dtype=float)

    def slopes(z, t, p):
        dt_dz = np.hypot(p, ELECTRON) / p
        Ez = E0 * np.sin(math.pi * (z - at_mm) / L) * np.cos(omega * (t - t0s))
        return dt_dz, -Ez / 1e9 * dt_dz

    n = int(round(SW_CELLS * L / dz))
    t = np.full_like(t0s, at_mm * math.hypot(Pc, ELECTRON) / Pc)
    p = np.full_like(t0s, Pc)
    z = at_mm
    for _ in range(n):
        k1 = slopes(z, t, p)
        k2 = slopes(z + dz / 2, t + dz / 2 * k1[0], p + dz / 2 * k1[1])
        k3 = slopes(z + dz / 2, t + dz / 2 * k2[0], p + dz / 2 * k2[1])
        k4 = slopes(z + dz, t + dz * k3[0], p + dz * k3[1])
        t = t + dz / 6 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0])
        p = p + dz / 6 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1])
        z += dz
    return p


@pytest.mark.parametrize("algorithm", ADAPTIVE + FIXED)
@pytest.mark.parametrize("dt_mm, t_max_mm", [
    (math.inf, math.inf),     # the defaults
    (math.inf, 1500.0),       # the whole way in one cycle
    (5.0, 1500.0),            # a step of the user's that resolves the cavity, in one cycle
])
def test_electrons_gain_what_the_standing_wave_gives_them(algorithm, dt_mm, t_max_mm):
    """The structure placed at 0.2 m in a 1 m volume, electrons of 10 MeV/c on the axis:
    what they gain against the integration of their motion written here."""
    v = volume_with(standing_wave(), 0.2)
    v.odeint_algorithm, v.dt_mm, v.t_max_mm = algorithm, dt_mm, t_max_mm
    Pc = exit_momenta(v, electrons([[0, 0, 0, 0, 0, 10.0]] * 3))[:, 4]
    expected = sw_exit_momentum(v, 200.0, [79.5])[0]
    assert expected == pytest.approx(11.938, abs=1e-3)
    tolerance = 3e-5 if algorithm in FIXED else 2e-6
    assert Pc == pytest.approx(expected, rel=tolerance)


def fine_reference(v, bunch):
    """The same volume at a step of 0.5 mm/c with rk8pd (none of its steps longer)."""
    v.odeint_algorithm, v.dt_mm = "rk8pd", 0.5
    out = exit_momenta(v, bunch)
    v.odeint_algorithm, v.dt_mm = "rk2", math.inf
    return out


def travelling_wave():
    tw = hlv.TW_Structure(1.5e7, 0, 3e9, 2 * math.pi / 3, 10.0)
    tw.set_t0(30.0)
    return tw


def pillbox():
    cavity = hlv.Pillbox_Cavity(np.array([[2e7]]), 1.3e9, 0.1153, 1.0)
    cavity.set_t0(20.0)
    return cavity


def rf_map():
    z = np.linspace(0.0, math.pi, 101)
    cell = hlv.RF_FieldMap_1d_CINT(1e7 * np.sin(z), 0.1153 / 100, -1, 1.3e9, 1)
    cell.set_t0(10.0)
    return cell


def solenoid_map():
    z = np.linspace(-3.0, 3.0, 121)
    return hlv.Static_Magnetic_FieldMap_1d_CINT(0.3 * np.exp(-z * z), 0.002)


# element, whether its field starts abruptly (the fixed steps then err to first order)
KINDS = {
    "standing wave": (standing_wave, False),
    "travelling wave": (travelling_wave, True),
    "pillbox": (pillbox, True),
    "RF map": (rf_map, False),
    "solenoid": (lambda: hlv.Solenoid(0.3, 0.5, 0.05), False),
    "quadrupole": (lambda: hlv.Quadrupole(0.1, 10.0, 5.0), False),
    "solenoid map": (solenoid_map, False),
}


TOLERANCES = {"msadams": 5e-5, "leapfrog": 5e-5, "implicit_midpoint": 5e-5, "yoshida4": 5e-5, "analytic": 3e-4}


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("at_m", [0.05, 0.45, 0.8])
def test_the_default_step_follows_every_kind_of_placed_field(kind, at_m):
    """Electrons of 10 and 20 MeV/c, on and off the axis, with slopes, through one element in
    a 1 m volume: with the default options every integrator gives the momenta of a fine step
    (the transverse ones relative to the whole momentum) to its accuracy, with a margin over
    what was measured: the adaptive ones to 5e-6 (msadams 5e-5), the fixed-step ones to 5e-5
    ("analytic", whose field is uniform over a step, 3e-4), to 1e-2 where the field starts
    abruptly."""
    make, abrupt = KINDS[kind]
    v = volume_with(make(), at_m)
    bunch = electrons([[1.0, 0.1, -0.5, 0.05, 0.0, 10.0], [0, 0, 0, 0, 0, 10.0], [2.0, 0, 1.0, 0, 0, 20.0]])
    ref = fine_reference(v, bunch)
    P = ref[:, 4]
    for algorithm in ADAPTIVE + FIXED:
        v.odeint_algorithm = algorithm
        out = exit_momenta(v, bunch)
        tolerance = TOLERANCES.get(algorithm, 5e-6)
        if abrupt and algorithm in FIXED:
            tolerance = 1e-2
        assert np.abs(out[:, 4] - P) / P == pytest.approx(0.0, abs=tolerance), algorithm
        for k in (1, 3):   # slopes [mrad]: transverse momenta over P
            assert np.abs(out[:, k] - ref[:, k]) * 1e-3 == pytest.approx(0.0, abs=tolerance), algorithm


@functools.lru_cache
def sw_crest(at_m):
    """The largest exit momentum over the reference time: a scan of one period, refined to
    a 1/1440 of it (the momentum then 4e-7 below the crest at most)."""
    probe = volume_with(standing_wave(), at_m)
    T = 1.0 / SW_F * C_MM
    scan = np.linspace(0.0, T, 73)
    best = scan[np.argmax(sw_exit_momentum(probe, 1000.0 * at_m, scan, dz=0.1))]
    fine = np.linspace(best - T / 72, best + T / 72, 41)
    return sw_exit_momentum(probe, 1000.0 * at_m, fine).max()


@pytest.mark.parametrize("algorithm", ["rk2", "rkf45", "msadams", "leapfrog", "analytic"])
@pytest.mark.parametrize("at_m", [0.2, 0.7])
def test_autophase_with_the_default_step_puts_the_structure_on_crest(algorithm, at_m):
    """Against the crest of the electron's momentum over the reference time, found by
    scanning it with the integration written here."""
    sw = hlv.SW_Structure(SW_E0, SW_F, SW_CELL, SW_CELLS)
    v = volume_with(sw, at_m)
    v.odeint_algorithm = algorithm
    Pc = v.autophase(electrons([[0, 0, 0, 0, 0, 10.0]]))
    crest = sw_crest(at_m)
    assert crest == pytest.approx(12.0, abs=0.01)
    assert Pc == pytest.approx(crest, rel=2e-6)
    assert v.track(electrons([[0, 0, 0, 0, 0, 10.0]])).get_phase_space("%Pc")[0, 0] == pytest.approx(Pc, rel=1e-12)


@pytest.mark.parametrize("dt_mm, warned", [(300.0, True), (250.0, True), (50.0, False), (math.inf, False)])
def test_a_step_of_the_users_longer_than_a_placed_field_is_named_on_one_warning_line(dt_mm, warned, capfd):
    v = volume_with(standing_wave(), 0.2)
    v[1].set_name("cavity")
    v.add(hlv.Quadrupole(0.0, 1.0), 0, 0, 0.5)      # no length: no field to pass
    v.dt_mm = dt_mm
    capfd.readouterr()
    v.track(electrons([[0, 0, 0, 0, 0, 10.0]]))
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("warning:")]
    if not warned:
        assert lines == []
        return
    assert len(lines) == 1
    assert "dt_mm = %g mm/c" % dt_mm in lines[0]
    assert 'element 1 ("cavity"), 200 mm along its axis' in lines[0]
    assert "at most 100 mm/c" in lines[0]
