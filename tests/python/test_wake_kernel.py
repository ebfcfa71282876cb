"""The binned wakes at the bins a new user leaves as they are (63), against the same wakes
integrated over a Gaussian bunch here: the mean and the rms spread of the longitudinal
potential, and the mean transverse potential of a bunch 1 mm off axis.  The bunch is
quiet (one particle at each quantile), so that no shot noise enters either side.  Every
wake changes within a bin somewhere: the resistive wall within s0 (13 to 510 um) of the
source, the iris fits near it (their roots of s / s0), tables finer than the bins, a mode
of a wavelength of a few bins."""
import functools
import math
import statistics

import numpy as np
import pytest
from scipy.integrate import quad_vec
from scipy.interpolate import CubicSpline

import Halvetra as hlv

Z0, C = 376.730313668, 299792458.0        # Ohm, m/s
PC = 6241509.0744607635                   # e per pC
N_QUIET = 10001


def quiet_bunch(sigma_mm, x_mm=1.0):
    """1000 pC of protons (charge +1: the potential is -F), one at each quantile."""
    M = np.zeros((N_QUIET, 6))
    M[:, 0] = x_mm
    M[:, 4] = [statistics.NormalDist(0.0, sigma_mm).inv_cdf((i + 0.5) / N_QUIET) for i in range(N_QUIET)]
    M[:, 5] = 1000.0
    return hlv.Bunch6d(938.272, 1000 * PC, 1.0, M)


def binned_potentials(wake, sigma_mm, S_mm=0.0):
    """Mean and rms of Vz [V/m per pC of bunch] and mean Vx [V/m per pC per mm of offset]."""
    F = hlv.CollectiveEffect.compute_force(wake, quiet_bunch(sigma_mm), S_mm, 1.0)[0]
    Vz, Vx = -F[:, 2] * 1e3, -F[:, 0] * 1e3
    return Vz.mean(), Vz.std(), Vx.mean()


def integrated_potentials(w, sigma_mm, points=()):
    """Mean and rms over a Gaussian line density of V(z) = int_0^inf w(D) lambda(z - D) dD
    (w of the distance D [m] behind the source, per pC).  A wake given as a table (points
    None) is linear between its nodes, where the trapezoidal sum is exact but for the
    curvature of lambda over 1 um."""
    sz = sigma_mm * 1e-3
    x, h = np.polynomial.hermite_e.hermegauss(60)
    h, z = h / h.sum(), x * sz
    lam = lambda v: np.exp(-v * v / (2 * sz * sz)) / (sz * math.sqrt(2 * math.pi))
    if points is None:
        D = TABLE_D[TABLE_D < 20 * sz]
        V = np.trapz(w(D)[None, :] * lam(z[:, None] - D[None, :]), D, axis=1)
    else:
        inside = sorted(p for p in points if p < 20 * sz)
        V = quad_vec(lambda D: w(D) * lam(z - D), 0.0, 20 * sz, points=inside or None, epsabs=0, epsrel=1e-10,
                     limit=4000)[0]
    mean = (h * V).sum()
    return mean, math.sqrt((h * (V - mean)**2).sum())


@functools.lru_cache(maxsize=None)
def wall(b, sigma):
    """The resistive-wall wakes of a round pipe [V/pC/m, V/pC/m/mm] at D >= 0, from their
    integral forms in s / s0 (s0^3 = 2 b^2 / (Z0 sigma)) up to 10 s0 and the long-range
    forms beyond, and s0."""
    s0 = (2 * b * b / (Z0 * sigma)) ** (1 / 3)
    u = np.linspace(0.0, 10.0, 2001)
    I = quad_vec(lambda x: x * x * np.exp(-u * x * x) / (x**6 + 8), 0, np.inf, epsabs=1e-13, epsrel=1e-11)[0]
    J = quad_vec(lambda x: np.exp(-u * x * x) / (x**6 + 8), 0, np.inf, epsabs=1e-13, epsrel=1e-11)[0]
    r3u = math.sqrt(3) * u
    near_l = CubicSpline(u, np.exp(-u) * np.cos(r3u) / 3 - math.sqrt(2) * I / math.pi)
    near_t = CubicSpline(u, np.exp(-u) * (np.cos(r3u) / 12 - np.sin(r3u) / (4 * math.sqrt(3)))
                         - math.sqrt(2) * J / math.pi)
    kl, kt = 4 * Z0 * C / (math.pi * b * b) * 1e-12, 8 * Z0 * C * s0 / (math.pi * b**4) * 1e-15
    far = C * math.sqrt(Z0 / (math.pi * sigma))

    def wl(D):
        return np.where(D <= 10 * s0, kl * near_l(np.minimum(D / s0, 10)),
                        -far / (4 * math.pi * b) * np.maximum(D, 10 * s0)**-1.5 * 1e-12)

    def wt(D):
        return np.where(D <= 10 * s0, kt * near_t(np.minimum(D / s0, 10)),
                        -far / (math.pi * b**3) * np.maximum(D, 10 * s0)**-0.5 * 1e-15)
    return wl, wt, s0


def iris(a, g, L):
    """The fitted short-range wakes of a periodic iris structure at D >= 0."""
    s0 = 0.41 * a**1.8 * g**1.6 / L**2.4
    s1 = 0.169 * a**1.79 * g**0.38 / L**1.17
    wl = lambda D: Z0 * C / (math.pi * a * a) * np.exp(-np.sqrt(D / s0)) * 1e-12
    wt = lambda D: (-4 * Z0 * C * s1 / (math.pi * a**4) * (1 - (1 + np.sqrt(D / s1)) * np.exp(-np.sqrt(D / s1)))
                    * 1e-15)
    return wl, wt, (s0, s1)


HZ = 1e-6                                 # m, the tables' spacing
TABLE_D = np.arange(0.0, 0.04, HZ)


def resonator():
    """A damped resonator, k = 5/mm, Q = 2: some 3 oscillations within the bins of 1 mm."""
    return (lambda D: 100 * np.cos(5e3 * D) * np.exp(-1.25e3 * D),
            lambda D: -3e3 * np.sin(5e3 * D) * np.exp(-1.25e3 * D))


def as_table(wl, wt):
    """The wakes sampled every HZ, and read back linearly as the tables are."""
    Wl, Wt = wl(TABLE_D), wt(TABLE_D)
    return (Wl, Wt, lambda D: np.interp(D, TABLE_D, Wl, right=0.0), lambda D: np.interp(D, TABLE_D, Wt, right=0.0))


OWNERS = []


def tapered_at_0_3():
    """A tapered structure on a 2 m drift, kicked at 0.6 m: the geometry 30 % of the way."""
    drift = hlv.Drift(2.0)
    drift.add_collective_effect(hlv.ShortRangeWakefield(np.array([0.0045, 0.0035]), np.array([0.008, 0.007]),
                                                        np.array([0.0105, 0.0105]), 60))
    OWNERS.append(drift)   # the structure asks its element for its length
    return drift.get_collective_effects()[0]


def mode():
    """One dipole mode of 300 GHz (1 mm), Q = 50, in both planes: w = -A e^(-pi D / Q lambda)
    sin(2 pi D / lambda)."""
    lam = C / 300e9
    return lambda D: -2.0 * np.exp(-math.pi * D / (50 * lam)) * np.sin(2 * math.pi * D / lam)


def cases():
    """(name, make the effect, its wakes [wl or None, wt, points where they change], S_mm, lengths [mm])."""
    def pipe(b, sigma, wall_name):
        wl, wt, s0 = wall(b, sigma)
        return (f"pipe {b * 1e3:g} mm {wall_name}", lambda: hlv.ResistiveWallWake(b, wall_name),
                (wl, wt, (s0, 10 * s0)), 0.0)

    def structure(a, g, L):
        wl, wt, scales = iris(a, g, L)
        return (f"iris {a * 1e3:g} {g * 1e3:g} {L * 1e3:g}", lambda: hlv.ShortRangeWakefield(a, g, L),
                (wl, wt, scales), 0.0)

    wl_t, wt_t, scales_t = iris(0.0045 * 0.7 + 0.0035 * 0.3, 0.008 * 0.7 + 0.007 * 0.3, 0.0105)
    wall_l, wall_t, s0 = wall(0.005, 5.8e7)
    Wl, Wt, wl_tab, wt_tab = as_table(wall_l, wall_t)
    Rl, Rt, rl_tab, rt_tab = as_table(*resonator())
    return [
        (*pipe(0.005, 5.8e7, "copper"), (0.05, 0.3, 1.0, 3.0)),
        (*pipe(0.002, 1e6, "stainless-steel"), (0.1, 1.0)),
        (*pipe(0.02, 3.5e7, "aluminium"), (0.3, 3.0)),
        (*pipe(0.05, 1e5, "carbon"), (0.05, 1.0)),
        (*structure(0.004, 0.0083, 0.0105), (0.05, 1.0, 3.0)),
        (*structure(0.002, 0.001, 0.0015), (0.3,)),
        ("tapered iris", tapered_at_0_3, (wl_t, wt_t, scales_t), 600.0, (1.0, 3.0)),
        ("table of the copper pipe", lambda: hlv.Wakefield_1d(Wt, Wl, HZ), (wl_tab, wt_tab, None), 0.0, (0.3, 3.0)),
        ("table of a resonator", lambda: hlv.Wakefield_1d(Rt, Rl, HZ), (rl_tab, rt_tab, None), 0.0, (1.0, 3.0)),
        ("cubic table of a resonator", lambda: hlv.Wakefield_1d_CINT(Rt, Rl, HZ), (rl_tab, rt_tab, None), 0.0,
         (3.0,)),
        ("mode of 1 mm", lambda: hlv.LongRangeWakefield(2.0, 300.0, 50.0, 0.0, 1.0), (None, mode(), ()), 0.0,
         (0.3, 3.0)),
    ]


CASES = [(name, make, wakes, S_mm, sigma) for name, make, wakes, S_mm, lengths in cases() for sigma in lengths]


@pytest.mark.parametrize("name, make, wakes, S_mm, sigma", CASES,
                         ids=[f"{c[0]}, {c[4]} mm" for c in CASES])
def test_the_default_bins_give_the_loss_spread_and_kick_of_the_wake_integrated_over_the_bunch(
        name, make, wakes, S_mm, sigma):
    wl, wt, points = wakes
    loss, spread, kick = binned_potentials(make(), sigma, S_mm)
    assert kick == pytest.approx(integrated_potentials(wt, sigma, points)[0], rel=0.02)
    if wl is not None:
        mean, rms = integrated_potentials(wl, sigma, points)
        assert loss == pytest.approx(mean, rel=0.02)
        assert spread == pytest.approx(rms, rel=0.02)


def test_a_long_bunch_in_a_resistive_pipe_loses_the_textbook_loss_factor():
    """k = Gamma(3/4) c / (4 pi^2 b sigma_z^3/2) sqrt(Z0 / (2 sigma)) for sigma_z >> s0 (the
    short-range part of the wake, which it leaves out, adds 0.3 % at 10 mm)."""
    b, sigma, sz = 0.005, 5.8e7, 10.0
    k = math.gamma(0.75) * C / (4 * math.pi**2 * b * (sz * 1e-3)**1.5) * math.sqrt(Z0 / (2 * sigma)) * 1e-12
    assert binned_potentials(hlv.ResistiveWallWake(b, sigma), sz)[0] == pytest.approx(k, rel=0.02)
