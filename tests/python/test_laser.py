"""The laser element from Python: its constructor, attributes and accessors with their
refusals, the spot-size and beam-quality checks, tracking through a lattice (photons
appended, the pulse timing set and forgotten), the messages of a refused run (settings
that leave nothing to scatter, each named), the photon yield against overlap integrals of
electrons and a focused pulse (at and away from the focus, at crossing angles, along every
direction, with the automatic step count, also at a tight focus), and hostile use
(particles that are not finite, trains that would ask unbounded work, Ctrl-C)."""
import math
import subprocess
import sys

import numpy as np
import pytest

import Halvetra as hlv
from interrupt_script import capped_child_env, child_output, lines_after_sigint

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


# What help() must tell a new user: the defaults a laser starts with, the settings a run
# refuses and what its photons take of the memory, what the step count does to the yield,
# and the axes u1, u2 of the spot sizes.
@pytest.mark.parametrize("documented, parts", [
    (hlv.LaserBeam, ["tracking is interrupted", "a direction that is zero or not finite",
                     "a pulse_energy that is not positive and finite or that holds more photons than a double "
                     "counts (above 3.467e292 mJ at 1030 nm", "a wavelength that is not positive and finite",
                     "a given Rx or Ry (or R standing for both) that is 0 or not finite", "an Nmin that is NaN",
                     "pulses of a train closer than their reach", "more than most_pulses_per_passage (10000)",
                     "some 280 bytes each", "more than 1 GB says so on a warning line",
                     "event by event (min_number_of_gammas_per_slice 0)",
                     "a pulse_energy that puts so many photons in the pulse's reach",
                     "the bunch's own memory comes on top"]),
    (hlv.LaserBeam.__init__, ["wavelength 1030 nm", "pulse_energy 28 mJ", "pulse_length 5 ps",
                              "30 mrad", "nsteps 21"]),
    (hlv.LaserBeam.set_nsteps, ["21 for a new laser", "0: each crossing takes the recommended count",
                                "far off", "chance of scattering"]),
    (hlv.LaserBeam.Rx, ["u1, the unit vector along y cross d", "u2 = d cross u1"]),
    (hlv.LaserBeam.Ry, ["u2 = d cross u1", "u1 = y cross d"]),
])
def test_help_gives_the_defaults_the_step_count_and_the_axes_of_the_spot(documented, parts):
    doc = " ".join(documented.__doc__.split())
    for part in parts:
        assert part in doc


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
    # R is the rms of the intensity: a Gaussian beam of waist radius 2 R (1/e^2), whose
    # Rayleigh length is pi (2 R)^2 / (M2 lambda).
    zR = math.pi * 0.04**2 / 1030e-6   # mm, 4.880143927906475
    l = hlv.LaserBeam()
    assert math.isnan(l.get_zR()) and capfd.readouterr().err == NO_SPOT
    l.R = 0.02
    assert l.get_zR() == pytest.approx(zR, rel=1e-15)
    assert (l.Rx, l.Ry, l.M2x, l.M2y) == (0.02, 0.02, 1.0, 1.0)
    l.set_M2(1.3)
    assert l.get_zR() == pytest.approx(zR / 1.3, rel=1e-15)
    assert l.get_zRx() == l.get_zRy() == pytest.approx(zR, rel=1e-15)
    l.set_zR(2 * zR)
    assert l.get_M2() == pytest.approx(0.5, rel=1e-15)
    fresh = hlv.LaserBeam()
    fresh.R = 0.02
    fresh.set_zRx(1.0)
    assert fresh.M2x == pytest.approx(zR, rel=1e-15) and math.isnan(fresh.M2y)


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


def most_mJ(wavelength):
    """The pulse energy [mJ] of the largest double's count of photons of `wavelength` [nm]."""
    return sys.float_info.max / 6241509074460763.0 * (1239.8419843320025 / wavelength)


@pytest.mark.parametrize("name, value, refusal", [
    ("direction", np.zeros(3), "the direction (0, 0, 0) points nowhere; it must be finite and not zero."),
    ("direction", np.array([0.0, math.nan, -1.0]), "the direction (0, nan, -1) points nowhere; it must be finite and not zero."),
    ("position", np.array([math.nan, 0.0, 0.5]), "the position (nan, 0, 0.5) m is no point; its coordinates must be finite."),
    ("pulse_energy", 0.0, "pulse_energy = 0 mJ holds no photons; it must be positive and finite."),
    ("pulse_energy", math.nan, "pulse_energy = nan mJ holds no photons; it must be positive and finite."),
    # Photon counts beyond the largest double: 1.8e308 photons of 1030 nm hold 3.467e292 mJ.
    ("pulse_energy", 3.47e292, f"pulse_energy = 3.47e+292 mJ holds more photons of 1030 nm than a count can hold "
                               f"(1.79769e+308); at this wavelength it must be below {most_mJ(1030.0):g} mJ."),
    ("pulse_energy", 1e308, f"pulse_energy = 1e+308 mJ holds more photons of 1030 nm than a count can hold "
                            f"(1.79769e+308); at this wavelength it must be below {most_mJ(1030.0):g} mJ."),
    ("wavelength", 1e300, f"pulse_energy = 10000 mJ holds more photons of 1e+300 nm than a count can hold "
                          f"(1.79769e+308); at this wavelength it must be below {most_mJ(1e300):g} mJ."),
    ("pulse_length", math.nan, "pulse_length = nan ps is no duration; it must be finite (0: no interaction; negative: a flat top)."),
    ("pulse_length", -math.inf, "pulse_length = -inf ps is no duration; it must be finite (0: no interaction; negative: a flat top)."),
    ("R", 0.0, "R = 0 mm is no spot size; it must be finite and not 0 (negative: a flat top)."),
    ("Ry", math.inf, "Ry = inf mm is no spot size; it must be finite and not 0 (negative: a flat top)."),
])
def test_a_setting_that_leaves_nothing_to_scatter_refuses_the_run_by_name(capfd, name, value, refusal):
    line = hlv.Lattice()
    line.append(laser(**{name: value}))
    bunch = electrons(10)
    out = line.track(bunch)
    assert capfd.readouterr().err == f"error: LaserBeam(): {refusal}\nerror: tracking is interrupted\n"
    columns = "%x %xp %y %yp %t %Pc"
    assert out.S == 0.0 and np.array_equal(out.get_phase_space(columns), bunch.get_phase_space(columns))
    assert math.isnan(line[0].tLaser_IP) and math.isnan(line[0].Rx)   # the element as it was


# R is only the round value that stands for an unset pair: with the pair given it is not
# looked at, and a run with R = 0 scatters as one without it.
def test_a_round_size_that_the_pair_overrides_is_not_refused(capfd):
    bunch = electrons(10)
    runs = []
    for settings in ({}, {"R": 0.0}):
        line = hlv.Lattice()
        line.append(laser(Rx=0.02, Ry=0.03, **settings))
        hlv.rng_set_seed(7)
        runs.append(line.track(bunch).get_phase_space("%x %xp %y %yp %t %Pc"))
    assert "error" not in capfd.readouterr().err
    assert np.array_equal(runs[0], runs[1]) and len(runs[0]) > len(bunch.get_phase_space("%x"))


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


# --- the photon yield against the overlap of electrons and pulse ----------------------------
#
# 300 MeV/c electrons in a pencil beam (1 um rms) meet a 10 mJ, 800 nm pulse of 20 um rms
# spot (M2 = 1: zR = 4 pi R^2 / lambda = 6.283 mm) focused 0.1 m into a 0.2 m element.  The
# reference is worked out here for the very electrons tracked, each on its straight path:
# the time integral of sigma n (1 - beta.d) through the Gaussian pulse, whose spot widens
# from the focus as w = R sqrt(1 + (s / zR)^2), with the Klein-Nishina total cross-section.

R_E = 2.8179403262e-12       # mm, classical electron radius
PC = 300.0                   # MeV/c
BETA = PC / math.hypot(ME, PC)
GAMMA = math.hypot(ME, PC) / ME
WAVELENGTH, PULSE_ENERGY, SPOT = 800.0, 10.0, 0.02    # nm, mJ, mm
E_L = 1239.8419843320025 / WAVELENGTH / 1e6          # MeV
N_L = PULSE_ENERGY * 6241509074460763.0 / (E_L * 1e6)
Z_R = 4 * math.pi * SPOT**2 / (WAVELENGTH * 1e-6)     # mm
Z_FOCUS = 100.0                                        # mm


def klein_nishina(a):
    """The total cross-section [mm^2] of an electron for a photon, a = 2 eps / m."""
    k = a / 2
    return 2 * math.pi * R_E**2 * ((1 + k) / k**2 * (2 * (1 + k) / (1 + 2 * k) - math.log1p(2 * k) / k)
                                   + math.log1p(2 * k) / (2 * k) - (1 + 3 * k) / (1 + 2 * k)**2)


def pencil(n, st, seed=3, sx=0.001, x0=0.0):
    """n electrons of sx [mm] rms across, st [mm/c] rms in time, no slopes."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2] = x0 + sx * rng.standard_normal(n), sx * rng.standard_normal(n)
    M[:, 4] = st * rng.standard_normal(n)
    M[:, 5] = PC
    return M


def compton_laser(d=(0.0, 0.0, -1.0), pulse_ps=0.03, nsteps=0, t_offset=0.0, focus_offset=0.0):
    """The pulse meets the electrons' centre t_offset [mm/c] after it reaches the focus,
    which lies focus_offset [mm] downstream of where they meet (head-on)."""
    l = hlv.LaserBeam(0.2)
    l.position = np.array([0.0, 0.0, Z_FOCUS / 1000.0])
    l.set_direction(*d)
    l.wavelength, l.pulse_energy, l.pulse_length, l.R, l.M2 = WAVELENGTH, PULSE_ENERGY, pulse_ps, SPOT, 1.0
    l.set_nsteps(nsteps)
    # Meeting focus_offset upstream of the focus, head-on: the electrons arrive there
    # (1 + beta) / beta focus_offset after the pulse centre passed the focus.
    l.tLaser_IP = Z_FOCUS / BETA + t_offset - focus_offset * (1 + BETA) / BETA
    return l


def photons_per_electron(l, M):
    hlv.rng_set_seed(7)
    line = hlv.Lattice()
    line.append(l)
    out = line.track(hlv.Bunch6d(ME, len(M), -1.0, M))
    ps = out.get_phase_space("%mass %N")
    return ps[ps[:, 0] == 0, 1].sum() / len(M)


def cross_section(Pc, e_l, d_z):
    """The total cross-section [mm^2] of an electron of Pc [MeV/c] along z for a photon of
    e_l [MeV] along d: Thomson below a rest-frame photon energy of a thousandth of the
    electron's mass, Klein-Nishina above."""
    a = 2 * (math.hypot(ME, Pc) - Pc * d_z) * e_l / ME**2
    return 8 * math.pi / 3 * R_E**2 if a < 2e-3 else klein_nishina(a)


def laser_frame(d):
    """The axes of Rx and Ry across the unit direction d: u1 along y cross d (x for d along
    +-y), u2 = d cross u1."""
    u1 = np.cross([0.0, 1.0, 0.0], d)
    u1 = u1 / np.linalg.norm(u1) if np.any(u1) else np.array([1.0, 0.0, 0.0])
    return u1, np.cross(d, u1)


def overlap_yield(M, l):
    """Photons per electron of the rows M (no slopes, one Pc) crossing the Gaussian pulse of
    the laser l inside its length: sigma (1 - beta.d) times the photon density, integrated
    over time along each straight path, on a grid that resolves the pulse, the change of the
    spot along the laser axis and the crossing of the spot."""
    Pc = M[0, 5]
    beta = Pc / math.hypot(ME, Pc)
    d = l.direction.ravel() / np.linalg.norm(l.direction)
    u1, u2 = laser_frame(d)
    focus = 1000 * l.position.ravel()
    pulse = abs(l.pulse_length) * 0.299792458
    e_l = 1239.8419843320025 / l.wavelength / 1e6
    n_l = l.pulse_energy * 6241509074460763.0 / (e_l * 1e6)
    assert l.check_R() and l.check_M2()
    Rx, Ry, zRx, zRy = l.Rx, l.Ry, l.get_zRx(), l.get_zRy()
    flux = 1 - beta * d[2]
    h = min(pulse / flux, min(zRx, zRy) / max(abs(beta * d[2]), 1e-300),
            min(Rx, Ry) / max(beta * math.hypot(d[0], d[1]), 1e-300)) / 20
    x0, y0, t0 = M[:, 0], M[:, 2], M[:, 4]
    # Around the time each electron meets the pulse centre (zeta = 0), +-8 pulse lengths,
    # while it is inside the element.
    t_meet = ((x0 - focus[0]) * d[0] + (y0 - focus[1]) * d[1] - (beta * t0 + focus[2]) * d[2] + l.tLaser_IP) / flux
    a = np.maximum(t0, t_meet - 8 * pulse / flux)
    b = np.maximum(a, np.minimum(t0 + 1000 * l.length / beta, t_meet + 8 * pulse / flux))
    t = a[:, None] + (b - a)[:, None] * np.linspace(0, 1, int((b - a).max() / h) + 2)[None, :]
    rho = np.stack(np.broadcast_arrays(x0[:, None], y0[:, None], beta * (t - t0[:, None])), axis=-1) - focus
    s = rho @ d
    zeta = s - (t - l.tLaser_IP)
    gx, gy = 1 + (s / zRx)**2, 1 + (s / zRy)**2
    n = (n_l * np.exp(-zeta**2 / (2 * pulse**2)) / (math.sqrt(2 * math.pi) * pulse)
         * np.exp(-(rho @ u1)**2 / (2 * Rx**2 * gx) - (rho @ u2)**2 / (2 * Ry**2 * gy))
         / (2 * math.pi * Rx * Ry * np.sqrt(gx * gy)))
    return np.trapz(cross_section(Pc, e_l, d[2]) * flux * n, t, axis=1).mean()


@pytest.fixture
def four_threads():
    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = 4
    yield
    hlv.cvar.number_of_threads = saved


def focal_yield(sx=0.001):
    """Head-on at the focus, a bunch and a pulse short beside zR: sigma N_L / (2 pi (sx^2 + R^2))."""
    return klein_nishina(4 * GAMMA * E_L / ME * (1 + BETA) / 2) * N_L / (2 * math.pi * (sx**2 + SPOT**2))


def test_head_on_at_the_focus_the_automatic_steps_give_the_overlap_of_the_beams(four_threads, capfd):
    M = pencil(2000, 0.003)
    assert photons_per_electron(compton_laser(), M) == pytest.approx(focal_yield(), rel=0.01)   # 1.0559e-3
    assert capfd.readouterr().out == "info: LaserBeam() automatically set nsteps = 25.\n"


def test_a_bunch_much_longer_than_the_rayleigh_length_meets_the_widening_spot(four_threads):
    # 30 mm/c rms: the electrons meet the pulse up to 45 mm from the focus, where the spot
    # is 7 times wider; on average they scatter 0.39 times what they would at the focus.
    M = pencil(200, 30.0)
    l = compton_laser(pulse_ps=0.1)
    got, expected = photons_per_electron(l, M), overlap_yield(M, l)
    assert got == pytest.approx(expected, rel=0.01)
    meet = BETA / (1 + BETA) * (Z_FOCUS / BETA + M[:, 4] - l.tLaser_IP)   # mm from the focus
    hourglass = (1e-6 + SPOT**2) / (1e-6 + SPOT**2 * (1 + (meet / Z_R)**2))
    assert got == pytest.approx(focal_yield() * hourglass.mean(), rel=0.01)
    assert got < 0.5 * focal_yield()


@pytest.mark.parametrize("focus_offset, t_offset", [(0.0, 0.02), (10.0, 0.0), (-10.0, 0.0), (60.0, 0.0)])
def test_the_yield_follows_the_spot_where_bunch_and_pulse_meet(four_threads, focus_offset, t_offset):
    M = pencil(1000, 0.003)
    l = compton_laser(focus_offset=focus_offset, t_offset=t_offset)
    w2 = SPOT**2 * (1 + (focus_offset / Z_R)**2)   # a timing offset of 0.02 mm/c moves them 0.01 mm
    got = photons_per_electron(l, M)
    assert got == pytest.approx(focal_yield() * (1e-6 + SPOT**2) / (1e-6 + w2), rel=0.01 if focus_offset else 1e-3)
    assert got == pytest.approx(overlap_yield(M, l), rel=0.01)


def test_only_what_the_pulse_meets_inside_the_element_scatters(four_threads):
    # Meeting the pulse at the entrance, 100 mm before the focus, the electrons scatter
    # about half of what they meet there; 150 mm before it, outside, nothing.
    M = pencil(1000, 0.003)
    at_entrance = compton_laser(focus_offset=100.0)
    got = photons_per_electron(at_entrance, M)
    assert got == pytest.approx(overlap_yield(M, at_entrance), rel=0.01)
    assert 0.3 < got / (focal_yield() * SPOT**2 / (SPOT**2 * (1 + (100 / Z_R)**2))) < 0.7
    assert photons_per_electron(compton_laser(focus_offset=150.0), M) == 0.0


# A train of 3 pulses 300 mm/c apart (pulse i passes the focus at tLaser_IP + i period, or
# - i period when rep_frequency is negative), which the electrons meet 150 mm apart along the
# 200 mm element: timed to meet its last pulse at the focus, they scatter as on that pulse
# alone; timed where a fourth pulse would be, nothing (the last meets them beyond the exit);
# timed to meet the last 75 mm before the focus and a fourth 75 mm after it, what the last
# gives there.
PERIOD = 300.0   # mm/c


@pytest.mark.parametrize("rate, t_offset, t", [
    (1.0, -2 * PERIOD, 0.0),      # the last pulse at the focus
    (1.0, -3 * PERIOD, 0.0),      # a fourth at the focus
    (1.0, -2 * PERIOD, 150.0),    # the last 75 mm before it, a fourth 75 mm after it
    (-1.0, 2 * PERIOD, 0.0),      # the train runs back in time
    (-1.0, 3 * PERIOD, 0.0),
    (-1.0, 2 * PERIOD, -150.0),
], ids=["last", "fourth", "last and fourth", "backwards last", "backwards fourth", "backwards last and fourth"])
def test_a_train_ends_with_its_last_pulse(four_threads, rate, t_offset, t):
    M = pencil(1000, 0.003)
    M[:, 4] += t
    train = compton_laser(t_offset=t_offset)
    train.rep_frequency, train.number_of_pulses = rate * hlv.cvar.s / PERIOD, 3
    expected = overlap_yield(M, compton_laser(t_offset=t_offset + 2 * rate * PERIOD))   # the last pulse alone
    assert photons_per_electron(train, M) == pytest.approx(expected, rel=0.01)


@pytest.mark.parametrize("angle", [0.03, 0.3, math.pi / 2])
def test_at_a_crossing_angle_the_yield_is_the_overlap_with_the_flux_factor(four_threads, angle):
    M = pencil(1000, 0.003)
    l = compton_laser(d=(-math.sin(angle), 0.0, -math.cos(angle)))
    assert photons_per_electron(l, M) == pytest.approx(overlap_yield(M, l), rel=0.02)


@pytest.mark.parametrize("bunch, pulse_ps", [(0.003, 0.03), (0.3, 0.03), (3.0, 1.0)])
def test_the_automatic_step_count_gives_the_converged_yield(four_threads, capfd, bunch, pulse_ps):
    M = pencil(300, bunch)
    auto = photons_per_electron(compton_laser(pulse_ps=pulse_ps), M)
    n = int(capfd.readouterr().out.split("= ")[1].rstrip(".\n"))
    fine = photons_per_electron(compton_laser(pulse_ps=pulse_ps, nsteps=4 * n), M)
    assert auto == pytest.approx(fine, rel=0.01)
    # Fewer steps than recommended warn.
    photons_per_electron(compton_laser(pulse_ps=pulse_ps, nsteps=3), M)
    assert capfd.readouterr().err == f"warning: insufficient number of steps in LaserBeam(). Recommended nsteps >= {n}.\n"


@pytest.mark.parametrize("d", [(0.0, 1.0, 0.0), (0.0, -1.0, 0.0)])
def test_a_laser_along_y_has_a_spot_across_it(four_threads, d):
    M = pencil(1000, 0.003)
    along_y = photons_per_electron(compton_laser(d=d), M)
    assert along_y == pytest.approx(photons_per_electron(compton_laser(d=(d[1], 0.0, 0.0)), M), rel=2e-3)
    assert along_y == pytest.approx(overlap_yield(M, compton_laser(d=d)), rel=0.02)
    # 1 mm (50 spot sizes) off its axis, nothing scatters.
    assert photons_per_electron(compton_laser(d=d), pencil(1000, 0.003, x0=1.0)) == 0.0


def test_an_elliptical_spot_along_minus_y_mirrors_the_one_along_y():
    # Mirror images in y: electrons at y = 0 cross a pulse along +y or along -y whose spot
    # is 0.02 mm across x (u1 = x for both) and 0.2 mm along z; off the axis in x they see
    # the narrow side.
    M = np.zeros((3, 6))
    M[:, 0], M[:, 5] = (0.0, 0.02, -0.03), PC

    def elliptical(d):
        l = compton_laser(d=d)
        l.Rx, l.Ry = 0.02, 0.2
        return l

    up = photons_per_electron(elliptical((0.0, 1.0, 0.0)), M)
    assert photons_per_electron(elliptical((0.0, -1.0, 0.0)), M) == pytest.approx(up, rel=1e-9)
    assert up == pytest.approx(overlap_yield(M, elliptical((0.0, 1.0, 0.0))), rel=0.01)


# --- the automatic step count at a tight focus ------------------------------------------------
#
# 1 GeV/c electrons on the laser axis meet a 28 mJ, 1030 nm pulse focused into the middle
# of a 1 m element, its centre reaching the focus `late` [mm/c] after them.  The electrons
# are alike: the weights of the photons of each carry its expected yield.

GEV = 1000.0   # MeV/c


def tight_focus(d, pulse_ps, late=0.0, nsteps=0, **spot):
    l = hlv.LaserBeam(1.0)
    l.set_position(0.5)
    l.set_direction(*d)
    l.pulse_length = pulse_ps
    for name, value in spot.items():
        setattr(l, name, value)
    l.set_nsteps(nsteps)
    l.tLaser_IP = 500.0 * math.hypot(ME, GEV) / GEV + late
    return l


@pytest.mark.parametrize("d, pulse_ps, late, spot", [
    ((0, 0, -1), 10.0, 0.0, dict(R=0.005)),     # head-on, zR = 0.305 mm beside a 3 mm pulse
    ((0, 0, -1), 10.0, 0.2, dict(R=0.005)),
    ((0, 0, -1), 10.0, 0.5, dict(R=0.005)),
    ((0, 0, 1), 0.1, 0.0, dict(R=0.02)),        # with the pulse through the focus, zR = 4.9 mm
    ((1, 0, 0), 5.0, 0.0, dict(R=0.005)),       # across, in 5 um of a 1.5 mm pulse
    ((0, 0, -1), 10.0, 0.0, dict(Rx=0.05, Ry=0.005)),            # zRx = 100 zRy
    ((-30, 0, -1000), 10.0, 0.0, dict(R=0.02, M2=40.0)),       # the default direction, zR = 0.122 mm
])
def test_the_automatic_step_count_resolves_a_tight_focus(capfd, d, pulse_ps, late, spot):
    M = np.zeros((2, 6))
    M[:, 5] = GEV
    got = photons_per_electron(tight_focus(d, pulse_ps, late, **spot), M)
    n = int(capfd.readouterr().out.split("= ")[1].rstrip(".\n"))
    assert got == pytest.approx(overlap_yield(M, tight_focus(d, pulse_ps, late, **spot)), rel=0.01)
    # The default count falls short there, and says so.
    photons_per_electron(tight_focus(d, pulse_ps, late, nsteps=21, **spot), M)
    assert capfd.readouterr().err == f"warning: insufficient number of steps in LaserBeam(). Recommended nsteps >= {n}.\n"


# --- the automatic step count at a high yield -------------------------------------------------
#
# A joule focused to R = 5 um (zR = 0.305 mm) scatters about 2 photons per electron of
# 1 GeV/c.  A weighted step stores the chance of at least one scattering, 1 - exp(-x), for
# the x expected: the steps must keep x small where the photons are densest, or the yield
# falls short (21 steps: 4 % at 0.3 J, 13 % at 1 J, 23 % at 2 J).

def gaussian_rows(n, sx, st, seed=1):
    """n electrons of GEV, sx [mm] rms across, st [mm/c] rms in time, no slopes."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2] = sx * rng.standard_normal((2, n))
    M[:, 4] = st * rng.standard_normal(n)
    M[:, 5] = GEV
    return M


ON_AXIS = np.array([[0.0] * 5 + [GEV]] * 2)


@pytest.mark.parametrize("pulse_mJ, d, pulse_ps, rows", [
    (300.0, (0, 0, -1), 1.0, ON_AXIS),                  # 0.55 photons per electron
    (1000.0, (0, 0, -1), 1.0, ON_AXIS),                 # 1.8
    (2000.0, (0, 0, -1), 1.0, ON_AXIS),                 # 3.7
    (2000.0, (0, 0, -1), 0.1, ON_AXIS),                 # 4.3, a pulse short beside zR
    (5000.0, (0, 0, -1), 10.0, ON_AXIS),                # 2.4, a pulse 10 zR long
    (5000.0, (-math.sin(0.3), 0, -math.cos(0.3)), 1.0, ON_AXIS),   # 1.2, crossing at 0.3 rad
    (1000.0, (0, 0, -1), 1.0, gaussian_rows(400, 0.02, 0.3)),       # 0.13, the bunch of 20 um
    (2000.0, (0, 0, -1), 1.0, gaussian_rows(300, 0.002, 0.3)),      # 2.9, a bunch of 2 um
], ids=["0.3 J", "1 J", "2 J", "0.1 ps", "10 ps", "0.3 rad", "bunch 20 um", "bunch 2 um"])
def test_the_automatic_step_count_keeps_a_high_yield(four_threads, capfd, pulse_mJ, d, pulse_ps, rows):
    def tight(nsteps):
        l = tight_focus(d, pulse_ps, nsteps=nsteps, R=0.005)
        l.pulse_energy = pulse_mJ
        return l

    got = photons_per_electron(tight(0), rows)
    n = int(capfd.readouterr().out.split("= ")[1].rstrip(".\n"))
    assert got == pytest.approx(overlap_yield(rows, tight(0)), rel=0.01)
    # The default count warns with the same recommendation.
    photons_per_electron(tight(21), rows)
    assert capfd.readouterr().err == f"warning: insufficient number of steps in LaserBeam(). Recommended nsteps >= {n}.\n"


# --- the automatic step count away from the focus ---------------------------------------------
#
# Electrons on the laser axis meeting a pulse of R = 5 um (zR = 0.305 mm) head-on a distance
# s from its focus see the spot widened to R sqrt(1 + (s/zR)^2): the steps that keep a step's
# chance of scattering at most 0.02 where the photons on their path are densest are fewer
# than at the focus, 7.2 times at 2.5 zR and 25 times at 4.9 zR for a pulse short beside zR.
# The count expected is worked out here: the larger of what the motion asks (the pulse
# moving past the electrons by at most half its length per step, the electrons along the
# axis by at most a quarter of zR) and what the chance asks, from the highest density along
# each electron's path s = s_meet + zeta beta / (1 + beta), zeta from the pulse centre.

def off_focus_count(l, rows):
    """The recommended count of head-on electrons of GEV on the axis, rows[:, 4] their t."""
    beta = GEV / math.hypot(ME, GEV)
    L_p = l.pulse_length * 0.299792458
    reach = 5 * L_p
    assert l.check_R() and l.check_M2()
    zRx, zRy, z_L = l.get_zRx(), l.get_zRy(), 1000 * l.get_position()
    region = beta / (1 + beta) * (np.ptp(rows[:, 4]) + 2 * reach)   # mm of z, inside the element here
    motion = region * max(2 * (1 + beta) / (beta * L_p), 4 / min(zRx, zRy))
    zeta = np.linspace(-reach, reach, 8001)
    s_meet = z_L - beta * (z_L + l.tLaser_IP - rows[:, 4]) / (1 + beta)
    s = s_meet[:, None] + beta / (1 + beta) * zeta
    density = (np.exp(-zeta**2 / (2 * L_p**2)) / (math.sqrt(2 * math.pi) * L_p)
               / (2 * math.pi * l.Rx * l.Ry * np.sqrt((1 + (s / zRx)**2) * (1 + (s / zRy)**2))))
    e_l = 1239.8419843320025 / l.wavelength / 1e6
    n_l = l.pulse_energy * 6241509074460763.0 / (e_l * 1e6)
    chance = region * n_l * cross_section(GEV, e_l, -1.0) * (1 + beta) / beta * density.max() / 0.02
    return max(math.ceil(motion) | 1, math.ceil(chance) | 1)


@pytest.mark.parametrize("s_zR, pulse_ps, spot, rows", [
    (2.5, 0.1, dict(R=0.005), ON_AXIS),
    (4.9, 0.1, dict(R=0.005), ON_AXIS),
    (-2.5, 0.1, dict(R=0.005), ON_AXIS),                 # met beyond the focus
    (3.0, 1.0, dict(R=0.005), ON_AXIS),                  # a pulse 1 zR long: the path nears the focus
    (2.5, 0.1, dict(Rx=0.005, Ry=0.01), ON_AXIS),        # zRy = 4 zRx
    (2.5, 0.1, dict(R=0.005, M2=2.0), ON_AXIS),          # zR halved: 5 zR
    (2.5, 0.1, dict(R=0.005), gaussian_rows(40, 0.0, 0.1)),   # spread in time, the nearest sets it
], ids=["2.5 zR", "4.9 zR", "-2.5 zR", "1 ps", "elliptical", "M2 2", "bunch"])
def test_the_automatic_step_count_follows_the_spot_where_they_meet(four_threads, capfd, s_zR, pulse_ps, spot,
                                                                   rows):
    beta = GEV / math.hypot(ME, GEV)
    zR = 4e6 * math.pi * 0.005**2 / 1030.0
    late = -s_zR * zR * (1 + beta) / beta   # the centre meets an electron at t = 0 s_zR zR before the focus

    def pulse():
        l = tight_focus((0, 0, -1), pulse_ps, late, **spot)
        l.pulse_energy = 5000.0
        return l

    got = photons_per_electron(pulse(), rows)
    n = int(capfd.readouterr().out.split("= ")[1].rstrip(".\n"))
    assert n == pytest.approx(off_focus_count(pulse(), rows), rel=0.01, abs=2)
    assert got == pytest.approx(overlap_yield(rows, pulse()), rel=0.01)


# A pulse travelling with 1 GeV electrons through the whole element, focused to R = 1 um
# (zR = 4 pi R^2 / lambda): a quarter of zR per step along the laser axis asks for
# 4 L / zR steps, beyond the largest int for 10 km and beyond 2^64 for 10^16 m.
@pytest.mark.parametrize("length, pulse_ps", [(1e4, 1.0), (1e16, 1e12)])
def test_the_recommended_count_is_the_true_one_beyond_the_largest_int(capfd, length, pulse_ps):
    l = hlv.LaserBeam(length)
    l.set_position(length / 2)
    l.set_direction(0, 0, 1)
    l.R, l.pulse_length = 0.001, pulse_ps
    l.tLaser_IP = 500.0 * length * math.hypot(ME, GEV) / GEV
    zR = 4e6 * math.pi * 0.001 * 0.001 / 1030.0
    n = math.ceil(1000.0 * length * (4.0 / zR))
    expected = str(n | 1) if n < 2**53 else f"{float(n):g}"
    for nsteps, out in ((21, ""), (0, "info: LaserBeam() automatically set nsteps = 1000001.\n")):
        l.set_nsteps(nsteps)
        photons_per_electron(l, ON_AXIS[:1])
        assert capfd.readouterr() == (out, f"warning: insufficient number of steps in LaserBeam(). "
                                           f"Recommended nsteps >= {expected}.\n")


# --- hostile use ----------------------------------------------------------------------------

@pytest.mark.parametrize("column, value", [(0, math.nan), (1, math.nan), (3, math.inf), (4, -math.inf),
                                           (5, math.nan), (8, math.nan), (8, math.inf)])
def test_a_particle_that_is_not_finite_is_lost_where_the_laser_meets_it(four_threads, capfd, column, value):
    """Columns x, xp, y, yp, t, Pc, mass, Q, N, id: the others scatter as they would alone."""
    rows = np.hstack([pencil(50, 0.003), np.tile([ME, -1.0, 1.0, 0.0], (50, 1))])
    rows[:, 9] = np.arange(50)
    alone = photons_per_electron(compton_laser(nsteps=101), rows[:-1, :6]) * 49
    rows[-1, column] = value
    line = hlv.Lattice()
    line.append(compton_laser(nsteps=101))
    hlv.rng_set_seed(7)
    out = line.track(hlv.Bunch6d(rows))
    lost = line.get_lost_particles()
    assert lost.shape[0] == 1 and lost[0, 6] == 0.0 and lost[0, 10] == 49   # S_lost, id
    ps = out.get_phase_space("%mass %N %x %xp %y %yp %t %Pc")
    assert np.all(np.isfinite(ps))
    assert np.count_nonzero(ps[:, 0]) == 49
    assert ps[ps[:, 0] == 0, 1].sum() == pytest.approx(alone, rel=1e-6)
    assert capfd.readouterr().err == ""


def run_child(source, *args, timeout=60):
    """Runs `python -c source args...` in an environment in which it may cap its address space."""
    try:
        return subprocess.run([sys.executable, "-c", source, *map(str, args)], env=capped_child_env(),
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the run did not end")


TRAIN_CHILD = """
import sys
import numpy as np
import Halvetra as hlv
from interrupt_script import cap_address_space

rate, pulses, t_last = map(float, sys.argv[1:])
laser = hlv.LaserBeam(1.0)
laser.set_position(0.5)
laser.set_direction(0, 0, -1)
laser.R, laser.rep_frequency, laser.number_of_pulses, laser.tLaser_IP = 0.02, rate, int(pulses), 0.0
line = hlv.Lattice()
line.append(laser)
M = np.zeros((2, 6))
M[:, 4], M[:, 5] = (0.0, t_last), 1000.0
cap_address_space()
print(len(line.track(hlv.Bunch6d(0.51099895, 2.0, -1.0, M))))
"""


# 5 ps pulses reach over 10 rms lengths, 14.9896 mm/c: trains whose pulses follow closer
# overlap; 30 mm/c apart, a bunch 1e12 mm/c long would meet 3e10 of them at once.
@pytest.mark.parametrize("rate, pulses, t_last, refusal", [
    (1e30, 10**6, 0.0, "at rep_frequency = 1e+30 Hz the pulses of the train, 2.99792e-19 mm/c apart, overlap: "
                       "each reaches over 14.9896 mm/c, so they can follow at most 2e+10 times a second."),
    (1e13, 10**6, 0.0, "at rep_frequency = 1e+13 Hz the pulses of the train, 0.0299792 mm/c apart, overlap: "
                       "each reaches over 14.9896 mm/c, so they can follow at most 2e+10 times a second."),
    (hlv.cvar.s / 30.0, 10**15, 1e12, "3.33333e+10 pulses of the train would meet one bunch in one passage, more "
                                      "than the 10000 that a run takes."),
], ids=["1e30 Hz", "1e13 Hz", "3e10 pulses at once"])
def test_a_train_that_would_ask_unbounded_work_refuses_the_run(rate, pulses, t_last, refusal):
    done = run_child(TRAIN_CHILD, rate, pulses, t_last)
    assert done.returncode == 0, child_output(done)
    assert done.stderr == f"error: LaserBeam(): {refusal}\nerror: tracking is interrupted\n"
    assert done.stdout == "2\n", child_output(done)


CTRL_C_CHILD = """
import sys
import numpy as np
import Halvetra as hlv

class Ready(hlv.UserElement):
    # Says so once the run has begun: Ctrl-C comes while the laser steps.
    def track(self, bunch):
        print("ready", flush=True)

pulses, n = map(int, sys.argv[1:])
laser = hlv.LaserBeam(0.2)
laser.set_position(0.1)
laser.set_direction(0, 0, -1)
laser.R, laser.pulse_length = 0.02, 0.03
laser.set_nsteps(2**31 - 1)   # hours of steps
M = np.zeros((n, 6))
M[:, 5] = 300.0
if pulses > 1:   # 3 mm/c apart, met one after the other by a bunch as long as the train
    laser.rep_frequency, laser.number_of_pulses, laser.tLaser_IP = hlv.cvar.s / 3.0, pulses, 0.0
    M[:, 4] = np.linspace(0.0, 3.0 * pulses, n)
line = hlv.Lattice()
line.append(Ready(0.0))
line.append(laser)
try:
    line.track(hlv.Bunch6d(0.51099895, float(n), -1.0, M))
    print("not interrupted")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
line[1].set_nsteps(21)
line[1].number_of_pulses = 1
line.unset_t0()
M = np.zeros((20, 6))
M[:, 5] = 300.0
print("next run:", line.track(hlv.Bunch6d(0.51099895, 20.0, -1.0, M)).size() > 20)
"""


# 20 electrons through 2^31 - 1 steps, or 6144 meeting 9000 pulses in one passage, each
# step of theirs looking at every pulse: Ctrl-C a third of a second into the crossing ends
# the run at once, and the next run works.
@pytest.mark.parametrize("pulses, n", [(1, 20), (9000, 6144)])
def test_ctrl_c_stops_a_laser_crossing_of_any_step_count_and_train(pulses, n):
    lines, err = lines_after_sigint(["-c", CTRL_C_CHILD, str(pulses), str(n)], after=0.3, timeout=5,
                                    not_interrupted="the crossing was not interrupted")
    assert lines == ["KeyboardInterrupt", "ready", "next run: True"], err
