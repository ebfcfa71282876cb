"""Fields cut where they are still strong: a field map or a coil tracked without end fields,
and a volume whose planes lie across a placed solenoid's or coil's fringe.  The beam then
misses the rest of the field and leaves with a rotation that Busch's theorem forbids; the
runs say so, once.  Checked against Busch's theorem and against a paraxial integration of
the on-axis field of our own."""
import pathlib
import re

import numpy as np
import pytest

import Halvetra as hlv

K = 299.792458   # MeV/c per T m
ME, MP = hlv.cvar.electronmass, hlv.cvar.protonmass
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


# --- own references -------------------------------------------------------------------

def lorentzian(z, B0=0.5, a=0.05):
    return B0 / (1.0 + (z / a) ** 2)


def d_lorentzian(z, B0=0.5, a=0.05):
    return -2.0 * B0 * z / a ** 2 / (1.0 + (z / a) ** 2) ** 2


def sheet(z, L, B, R):
    """On-axis Bz [T] of a current sheet of length L [m] and radius R [m] whose field, were it
    infinitely long, would be B; z [m] from its entrance.  And dBz/dz [T/m]."""
    a, b = z, z - L
    return (0.5 * B * (a / np.hypot(a, R) - b / np.hypot(b, R)),
            0.5 * B * R ** 2 * (1.0 / np.hypot(a, R) ** 3 - 1.0 / np.hypot(b, R) ** 3))


def paraxial(rows, field, z0, z1, P, Q, end_kicks=False, n=4000):
    """Rows of x [mm], xp [mrad], y, yp taken from z0 to z1 [m] through the on-axis field
    field(z) -> (Bz, dBz/dz), Br = -(r/2) Bz', by RK4 in z; with end_kicks, the thin kicks
    of the radial field where Bz is cut at z0 and z1."""
    x, xp, y, yp = np.atleast_2d(np.asarray(rows, float)).T
    n_ = np.sqrt(1e6 + xp ** 2 + yp ** 2)
    s = np.array([x / 1000.0, y / 1000.0, P * xp / n_, P * yp / n_])

    def kick(s, B, sign):
        return s + sign * 0.5 * Q * K * B * np.array([0 * s[0], 0 * s[0], s[1], -s[0]])

    def f(z, s):
        x, y, px, py = s
        pz = np.sqrt(P ** 2 - px ** 2 - py ** 2)
        B, dB = field(z)
        return np.array([px / pz, py / pz, Q * K * (py / pz * B + 0.5 * y * dB),
                         Q * K * (-0.5 * x * dB - px / pz * B)])

    if end_kicks:
        s = kick(s, field(z0)[0], 1.0)
    h, z = (z1 - z0) / n, z0
    for _ in range(n):
        k1 = f(z, s)
        k2 = f(z + h / 2, s + h / 2 * k1)
        k3 = f(z + h / 2, s + h / 2 * k2)
        k4 = f(z + h, s + h * k3)
        s, z = s + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4), z + h
    if end_kicks:
        s = kick(s, field(z1)[0], -1.0)
    x, y, px, py = s
    pz = np.sqrt(P ** 2 - px ** 2 - py ** 2)
    return np.column_stack([1000 * x, 1000 * px / pz, 1000 * y, 1000 * py / pz])


def round_beam(P=10.0, mass=ME, Q=-1.0, sigma_mm=1.0, emittance=1.0, n=250, seed=7):
    """A round beam of normalised emittance [mm mrad] (its slopes scaled to give it exactly),
    each particle with its copies turned by 90, 180 and 270 degrees: its x and y moments are
    equal and uncorrelated exactly."""
    rng = np.random.default_rng(seed)
    x, y = rng.normal(0.0, sigma_mm, (2, n))
    xp, yp = rng.normal(0.0, emittance / (P / mass) / sigma_mm, (2, n))
    rows = []
    for _ in range(4):
        rows.append(np.column_stack([x, xp, y, yp, np.zeros(n), np.full(n, P)]))
        x, xp, y, yp = -y, -yp, x, xp
    rows = np.vstack(rows)
    X, XP = rows[:, 0], rows[:, 1]
    rows[:, [1, 3]] *= emittance / (P / mass * np.sqrt(np.mean(X ** 2) * np.mean(XP ** 2) - np.mean(X * XP) ** 2))
    return hlv.Bunch6d(mass, 1.0, Q, rows)


def angular_momentum(bunch):
    """x Py - y Px of each particle [m MeV/c]."""
    x, xp, y, yp, P = bunch.get_phase_space("%x %xp %y %yp %P").T
    n = np.sqrt(1e6 + xp ** 2 + yp ** 2)
    return (x * P * yp - y * P * xp) / n / 1000.0


def tracked(element, bunch):
    line = hlv.Lattice()
    line.append(element)
    return line.track(bunch)


def single(rows, mass=ME, Q=-1.0, P=10.0):
    """A bunch of the rows x [mm], xp [mrad], y, yp at momentum P [MeV/c]."""
    rows = np.atleast_2d(rows)
    return hlv.Bunch6d(mass, 1.0, Q, np.column_stack([rows, np.zeros(len(rows)), np.full(len(rows), P)]))


def lorentzian_map(z0=-0.2, z1=0.2, cubic=True, smooth=0.0):
    z = np.linspace(z0, z1, int(round((z1 - z0) / 0.001)) + 1)
    kind = hlv.Static_Magnetic_FieldMap_1d_CINT if cubic else hlv.Static_Magnetic_FieldMap_1d
    m = kind(lorentzian(z), 0.001)
    m.set_smooth(smooth)
    return m


def lorentzian_map_2d(half=0.2, hr=0.001):
    z = np.linspace(-half, half, int(round(2 * half / 0.001)) + 1)
    r = np.arange(4) * hr
    Bz = np.repeat(lorentzian(z)[:, None], r.size, axis=1)
    Br = -0.5 * r[None, :] * d_lorentzian(z)[:, None]
    return hlv.Static_Magnetic_FieldMap_2d_CINT(Br, Bz, hr, 0.001)


def uniform_Ez_map(E0=1e6):
    z = np.arange(11) * 0.01
    Phi = np.broadcast_to(-E0 * z, (5, 5, 11)).copy()
    return hlv.Static_Electric_FieldMap(Phi, -0.002, -0.002, 0.001, 0.001, 0.01)


def named(element, name):
    element.set_name(name)
    return element


def cut_lines(err):
    """The warnings of fields cut at an element's end or at a volume's plane."""
    return [line for line in err.splitlines() if any(w in line for w in ("enable_end_fields()", "plane cuts", "planes cut"))]


# --- field elements of a lattice ---------------------------------------------------------

@pytest.mark.parametrize("make, label, ends, percent", [
    # The README's map: 5.9 % at +-0.2 m as tabulated, 3.8 % once smoothed over 2 nodes.
    (lambda: lorentzian_map(smooth=2), "Static_Magnetic_FieldMap_1d_CINT", "both ends", 100 * 0.019006 / 0.499535),
    (lambda: lorentzian_map(cubic=False), "Static_Magnetic_FieldMap_1d", "both ends", 100 / 17),
    (lambda: named(lorentzian_map(-0.6, 0.2), "S1"), "Static_Magnetic_FieldMap_1d_CINT 'S1'", "the exit", 100 / 17),
    (lambda: lorentzian_map_2d(), "Static_Magnetic_FieldMap_2d_CINT", "both ends", 100 / 17),
    (lambda: hlv.Coil(0.2, 0.5, 0.05), "Coil", "both ends", 100 * (1 + 2.0 ** 2) ** -1.5),
    (lambda: uniform_Ez_map(), "Static_Electric_FieldMap", "both ends", 100.0),
])
def test_a_field_cut_where_it_is_strong_warns_once_per_run(make, label, ends, percent, capfd):
    element = make()
    capfd.readouterr()
    tracked(element, round_beam(n=50))
    lines = cut_lines(capfd.readouterr().err)
    assert len(lines) == 1, lines
    assert lines[0].startswith(f"warning: {label}: the field on its axis is cut at {ends} where it is still ")
    assert "enable_end_fields()" in lines[0]
    assert float(re.search(r"still ([0-9.]+) %", lines[0]).group(1)) == pytest.approx(percent, abs=0.051)


@pytest.mark.parametrize("make", [
    lambda: lorentzian_map(-0.6, 0.6),      # 0.69 % at the ends
    lambda: hlv.Coil(0.6, 0.5, 0.05),       # 0.44 %
    lambda: hlv.Coil(0.0, 0.5, 0.05),       # no length: its end kicks would cancel
    lambda: hlv.Quadrupole(0.2, 1.0),       # no longitudinal field on the axis
])
def test_a_field_that_has_fallen_at_the_ends_does_not_warn(make, capfd):
    tracked(make(), round_beam(n=20))
    assert cut_lines(capfd.readouterr().err) == []


def test_end_fields_silence_the_warning(capfd):
    m = lorentzian_map(smooth=2)
    m.enable_end_fields()
    tracked(m, round_beam(n=20))
    assert cut_lines(capfd.readouterr().err) == []


@pytest.mark.parametrize("make, B_end", [
    (lambda: lorentzian_map(), 0.5 / 17),
    (lambda: lorentzian_map(cubic=False), 0.5 / 17),
    (lambda: hlv.Coil(0.2, 0.5, 0.05), 0.5 * (1 + 2.0 ** 2) ** -1.5),
])
@pytest.mark.parametrize("mass, Q, P", [(ME, -1.0, 10.0), (ME, 1.0, 3.0), (MP, 1.0, 150.0)])
@pytest.mark.parametrize("end_fields", [False, True])
def test_the_beam_leaves_with_the_rotation_of_the_cut_and_none_with_end_fields(make, B_end, mass, Q, P, end_fields):
    # Busch: x Py - y Px + (Q K / 2) Bz r^2 is kept through the field.  The beam enters and
    # leaves where Bz = B_end: without the end kicks it leaves with
    # (Q K / 2) B_end (r_in^2 - r_out^2) more than it had, with them exactly what it had.
    element = make()
    if end_fields:
        element.enable_end_fields()
    bunch = round_beam(P=P, mass=mass, Q=Q, n=100)
    L_in = angular_momentum(bunch)
    r2_in = np.sum(bunch.get_phase_space("%x %y") ** 2, axis=1) / 1e6
    out = tracked(element, bunch)
    r2_out = np.sum(out.get_phase_space("%x %y") ** 2, axis=1) / 1e6
    cut = 0.5 * Q * K * B_end * (r2_in - r2_out)
    expected = L_in if end_fields else L_in + cut
    # Within 2 % of the largest rotation of the cut: the default integrator's error, most
    # through a linear map, whose slope jumps at every node.
    scale = 0.5 * K * B_end * np.maximum(r2_in, r2_out)
    np.testing.assert_allclose(angular_momentum(out), expected, rtol=0, atol=0.02 * scale.max())


@pytest.mark.parametrize("mass, Q, P", [(ME, -1.0, 10.0), (ME, 1.0, 3.0), (MP, 1.0, 150.0)])
def test_a_cut_map_with_end_fields_focuses_as_its_cut_field_with_the_end_kicks(mass, Q, P):
    rows = np.array([[0.5, 0.0, 0.0, 0.0], [0.0, 0.2, -0.3, 0.1]])
    m = lorentzian_map()
    m.enable_end_fields()
    out = tracked(m, single(rows, mass, Q, P)).get_phase_space("%x %xp %y %yp")
    own = paraxial(rows, lambda z: (lorentzian(z - 0.2), d_lorentzian(z - 0.2)), 0.0, 0.4, P, Q, end_kicks=True)
    # The library adds the third-order terms of the expansion: (r / a)^2 ~ 1e-4 here.
    np.testing.assert_allclose(out, own, rtol=0, atol=2e-4 * np.abs(own).max())


def readme_block(marker):
    text = README.read_text(encoding="utf-8")
    blocks = re.findall(r"((?:^    .*\n|^\n)+)", text, re.M)
    found = [b for b in blocks if marker in b]
    assert len(found) == 1
    return "\n".join(line[4:] for line in found[0].splitlines())


def test_the_readme_solenoid_map_keeps_the_emittance(capfd):
    scope = {}
    exec(readme_block("Static_Magnetic_FieldMap_1d_CINT("), scope)
    bunch = round_beam()
    before = bunch.get_info()
    after = scope["lattice"].track(bunch).get_info()
    assert after.sigma_x != pytest.approx(before.sigma_x, rel=0.1)   # it focused
    assert after.emitt_x == pytest.approx(before.emitt_x, rel=0.01)
    assert after.emitt_y == pytest.approx(before.emitt_y, rel=0.01)
    assert cut_lines(capfd.readouterr().err) == []


# --- volumes --------------------------------------------------------------------------------

def solenoid_volume(before, after, L=0.3, B=0.5, R=0.05):
    """A Solenoid(L, B, R) with drifts of `before` and `after` [m] at its ends."""
    v = hlv.Volume()
    if before:
        v.add(hlv.Drift(before), 0, 0, 0)
    v.add(hlv.Solenoid(L, B, R), 0, 0, before)
    if after:
        v.add(hlv.Drift(after), 0, 0, before + L)
    return v


def sheet_fraction(d, L=0.3, R=0.05):
    """Bz at d [m] outside an end of the sheet, against its centre."""
    return sheet(-d, L, 1.0, R)[0] / sheet(L / 2, L, 1.0, R)[0]


@pytest.mark.parametrize("before, after, planes, d", [
    (0.0, 0.0, "entrance and exit planes cut", 0.0),
    (0.0, 0.5, "entrance plane cuts", 0.0),
    (0.5, 0.0, "exit plane cuts", 0.0),
    (0.2, 0.2, "entrance and exit planes cut", 0.2),
])
def test_a_plane_across_a_solenoid_fringe_warns_once(before, after, planes, d, capfd):
    v = solenoid_volume(before, after)
    v.track(single([0.5, 0, 0, 0]))
    lines = cut_lines(capfd.readouterr().err)
    assert len(lines) == 1, lines
    index = 1 if before else 0
    assert lines[0].startswith(f"warning: Volume::track(): the {planes} the field of element {index} (Solenoid) ")
    assert float(re.search(r"still ([0-9.]+) %", lines[0]).group(1)) == pytest.approx(100 * sheet_fraction(d), abs=0.051)


def test_a_coil_amid_a_short_volume_and_a_plane_inside_a_map_warn(capfd):
    v = hlv.Volume()
    v.add(hlv.Drift(0.2), 0, 0, 0)
    v.add(hlv.Coil(0.0, 0.5, 0.05), 0, 0, 0.1)   # the loop 0.1 m from each plane: 8.9 %
    v.track(single([0.5, 0, 0, 0]))
    lines = cut_lines(capfd.readouterr().err)
    assert len(lines) == 1 and "planes cut the field of element 1 (Coil) where it is still 8.9 %" in lines[0]
    v = hlv.Volume()
    v.add(lorentzian_map(-0.6, 0.6), 0, 0, 0)
    v.set_s1(0.0, 0.0, 0.6)   # at the map's centre
    v.track(single([0.5, 0, 0, 0]))
    lines = cut_lines(capfd.readouterr().err)
    assert len(lines) == 1
    assert "exit plane cuts the field of element 0 (Static_Magnetic_FieldMap_1d_CINT) where it is still 100.0 %" in lines[0]


def test_planes_beyond_the_fringe_or_at_a_field_that_ends_there_do_not_warn(capfd):
    solenoid_volume(0.3, 0.3).track(single([0.5, 0, 0, 0]))   # 0.53 % at the planes
    # A map that ends at the entrance plane (as a gun at its cathode) is not cut by it: the
    # volume asks it for no field beyond its ends.
    v = hlv.Volume()
    v.add(lorentzian_map(), 0, 0, 0)
    v.add(hlv.Drift(0.2), 0, 0, 0.4)
    v.track(single([0.5, 0, 0, 0]))
    assert cut_lines(capfd.readouterr().err) == []


@pytest.mark.parametrize("mass, Q, P", [(ME, -1.0, 10.0), (ME, 1.0, 4.0), (MP, 1.0, 100.0)])
def test_a_volume_enclosing_the_fringe_focuses_as_the_whole_field(mass, Q, P):
    rows = np.array([[0.5, 0.0, 0.0, 0.0], [0.0, 0.3, -0.4, -0.1]])
    pad, L = 0.6, 0.3
    out = solenoid_volume(pad, pad).track(single(rows, mass, Q, P)).get_phase_space("%x %xp %y %yp")
    own = paraxial(rows, lambda z: sheet(z - pad, L, 0.5, 0.05), 0.0, 2 * pad + L, P, Q)
    np.testing.assert_allclose(out, own, rtol=0, atol=1e-4 * np.abs(own).max())
