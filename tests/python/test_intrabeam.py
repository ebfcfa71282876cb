"""Intra-beam scattering: its heating rates against the Landau collision operator of a
Gaussian velocity distribution, computed here by quadrature, and the work of a kick bounded
and interruptible whatever the bunch and the step."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import integrate

import Halvetra as hlv

PROTON = 938.27208816
E2 = 1.4399645478469022e-15   # e^2 / (4 pi eps0) [MeV m]


def landau_heating(var, n, b_max=None, lnL=None, m=PROTON):
    """d<v_a^2>/d(ct) [1/m] for a = x, y, z in a gas of like particles of mass m [MeV] and
    density n [1/m^3] whose velocities [c] are Gaussian of variances var: the moments of the
    Landau collision operator, (4 pi n e^4 / m^2) <lnL(u) (u^2 - 3 u_a^2) / u^3> over the
    relative velocities u ~ N(0, 2 var).  The Coulomb logarithm is lnL, else that of
    Rutherford's law up to b_max at the pair's relative speed, the 1 - cos and sin^2 moments
    of its deflections: (1/2) [ln(1 + L^2) - L^2 / (1 + L^2)], L = b_max / b_90(u).
    Directions by Gauss-Legendre panels in cos theta (refined towards a cold z axis) and the
    trapezoidal rule in phi; speeds by the trapezoidal rule in ln(u^2)."""
    C = 2.0 * np.asarray(var, float)
    r = np.sqrt(C[2] / min(C[0], C[1]))
    edges = np.unique(np.clip(np.concatenate([[0.0, 1.0], r * 2.0 ** np.arange(-4, 12)]), 0, 1))
    x, w = np.polynomial.legendre.leggauss(24)
    width = edges[1:] - edges[:-1]
    mu = (width[:, None] * (x + 1) / 2 + edges[:-1, None]).ravel()
    w_mu = (width[:, None] * w).ravel()   # twice the panel weights: the integrand is even in mu
    phi = 2 * np.pi * (np.arange(16) + 0.5) / 16
    s = np.sqrt(1 - mu**2)[:, None]
    u = np.stack([s * np.cos(phi), s * np.sin(phi), mu[:, None] + 0 * phi])   # unit vectors
    q = (u**2 / C[:, None, None]).sum(0)
    if lnL is not None:
        radial = lnL / q                         # int_0^inf u lnL exp(-q u^2 / 2) du
    else:
        t = np.arange(-30.0, 4.0, 0.1)           # q u^2 / 2 = e^t
        L = b_max * m / (E2 * q[..., None]) * np.exp(t)
        log = 0.5 * (np.log1p(L**2) - L**2 / (1 + L**2))
        radial = (log * np.exp(t - np.exp(t))).sum(-1) * 0.1 / q
    norm = (2 * np.pi) ** -1.5 / np.sqrt(C.prod()) * 2 * np.pi / len(phi)
    K = 4 * np.pi * n * E2**2 / m**2
    return np.array([K * norm * ((1 - 3 * u[a] ** 2) * radial * w_mu[:, None]).sum() for a in range(3)])


def test_the_landau_reference_agrees_with_bjorken_mtingwa_and_nrl():
    """The quadrature above at a constant logarithm against the Bjorken-Mtingwa integral of a
    beam without dispersion and NRL's isotropization rate dT_par/dt = 2 nu_T (T_perp - T_par)."""
    sx, sz, n, lnL = 1e-4, 2e-5, 1e15, 10.0
    z = landau_heating((sx**2, sx**2, sz**2), n, lnL=lnL)[2]
    lam = np.array([1.0, 1.0, sx**2 / sz**2])
    I, _ = integrate.quad(lambda mu: np.sqrt(mu / np.prod(lam + mu)) * (
        lam[2] * (1 / (lam + mu)).sum() - 3 * lam[2] / (lam[2] + mu)), 0, np.inf, epsrel=1e-11, limit=500)
    bm = 2 * np.sqrt(np.pi) * (E2 / PROTON) ** 2 * lnL * n * sz / sx**2 * I
    T_perp, T_par = PROTON * sx**2, PROTON * sz**2
    A = T_perp / T_par - 1
    nu = 2 * np.sqrt(np.pi) * n * E2**2 * lnL / (np.sqrt(PROTON) * T_par**1.5) * (
        -3 + (A + 3) * np.arctan(np.sqrt(A)) / np.sqrt(A)) / A**2
    assert z == pytest.approx(bm, rel=1e-8)
    assert PROTON * z == pytest.approx(2 * nu * (T_perp - T_par), rel=1e-8)


def momenta(M):
    """Lab momenta [MeV/c] of the rows x, xp, y, yp, t, P of a Bunch6d."""
    P = M[:, 5:6] * np.stack([M[:, 1], M[:, 3], np.full(len(M), 1000.0)], 1)
    return P / np.sqrt(M[:, 1:2] ** 2 + M[:, 3:4] ** 2 + 1e6)


def rest_frame(P, beta):
    """Momenta [MeV/c] and energies [MeV] of protons of lab momenta P seen from a frame moving
    with beta."""
    E = np.sqrt(PROTON**2 + (P**2).sum(1))
    g = 1 / np.sqrt(1 - beta @ beta)
    bp = P @ beta
    return P + ((g - 1) * bp / (beta @ beta) - g * E)[:, None] * beta, g * (E - bp)


def variances(P, E):
    return (P / E[:, None]).var(0)


# A proton cloud at rest, uniform in a box of 8 x 8 x 8 cells whose face radius b_max is 300
# times e^2 / (4 pi eps0 m tr var), with 1e20 protons per m^3; the step holds some 300
# collisions per pair up to b_max, through which the z plane more than doubles its heat.
def test_a_cloud_at_rest_heats_at_the_landau_rate_and_keeps_its_energy():
    hlv.cvar.number_of_threads = 4
    hlv.rng_set_seed(11)
    rng = np.random.default_rng(11)
    N, nodes, n, rms = 150000, 9, 1e20, np.array([1e-4, 1e-4, 2e-5])
    b_max = 300 * E2 / (PROTON * (rms**2).sum())
    box = b_max * np.sqrt(np.pi) * 1000 * (nodes - 1)     # mm
    M = np.zeros((N, 10))
    M[:, [0, 2, 4]] = rng.uniform(0, box, (N, 3))
    M[:, [1, 3, 5]] = rng.normal(0, 1, (N, 3)) * rms * PROTON
    M[:, 6:9] = [PROTON, 1.0, n * (box * 1e-3) ** 3 / N]
    M[:, 9] = np.arange(1, N + 1)
    ct = 300 / (n * np.pi * b_max**2 * np.sqrt(2 * (rms**2).sum()))   # m
    F, _ = hlv.CollectiveEffect.compute_force(hlv.IntraBeamScattering(nodes, nodes, nodes, -1), hlv.Bunch6dT(M),
                                              ct * 1000)
    P0 = M[:, [1, 3, 5]]
    P1 = P0 + F * ct
    E0, E1 = (np.sqrt(PROTON**2 + (P**2).sum(1)) for P in (P0, P1))
    v0, v1 = variances(P0, E0), variances(P1, E1)
    extent = np.ptp(M[:, [0, 2, 4]], 0)
    density = N * M[0, 8] / (extent.prod() * 1e-9)
    cell = extent / (nodes - 1)
    rate = landau_heating((v0 + v1) / 2, density, b_max=np.sqrt(cell[0] * cell[1] / np.pi) / 1000)
    measured = (v1 - v0) / ct / rate
    assert v1[2] / v0[2] > 2.0
    assert measured[2] == pytest.approx(1.0, abs=0.05)
    assert measured[0] == pytest.approx(1.0, abs=0.15) and measured[1] == pytest.approx(1.0, abs=0.15)
    assert (E1 - PROTON).sum() == pytest.approx((E0 - PROTON).sum(), rel=1e-9)


def test_an_isotropic_cloud_stays_isotropic_at_its_temperature():
    hlv.cvar.number_of_threads = 4
    hlv.rng_set_seed(12)
    rng = np.random.default_rng(12)
    N, nodes, n, rms = 20000, 6, 1e20, 1e-4
    b_max = 300 * E2 / (3 * PROTON * rms**2)
    box = b_max * np.sqrt(np.pi) * 1000 * (nodes - 1)
    M = np.zeros((N, 10))
    M[:, [0, 2, 4]] = rng.uniform(0, box, (N, 3))
    M[:, [1, 3, 5]] = rng.normal(0, rms * PROTON, (N, 3))
    M[:, 6:9] = [PROTON, 1.0, n * (box * 1e-3) ** 3 / N]
    M[:, 9] = np.arange(1, N + 1)
    ct = 3000 / (n * np.pi * b_max**2 * np.sqrt(6) * rms)   # the pairs turn by about a radian
    F, _ = hlv.CollectiveEffect.compute_force(hlv.IntraBeamScattering(nodes, nodes, nodes, 100), hlv.Bunch6dT(M),
                                              ct * 1000)
    P0 = M[:, [1, 3, 5]]
    P1 = P0 + F * ct
    E0, E1 = (np.sqrt(PROTON**2 + (P**2).sum(1)) for P in (P0, P1))
    v0, v1 = variances(P0, E0), variances(P1, E1)
    assert np.abs(F * ct).mean() > 0.5 * rms * PROTON   # the momenta were turned far
    assert v1 / v0 == pytest.approx(np.ones(3), abs=0.05)
    assert (E1 - PROTON).sum() == pytest.approx((E0 - PROTON).sum(), rel=1e-9)


@pytest.fixture(scope="module")
def bunch_100MeV():
    """1e10 protons of 100 MeV, uniform in a box of 1 x 1 x 1 mm (lab) at a waist, Gaussian in
    the rest frame with rms velocities 1.5e-4 across and 2.25e-5 along, and the Landau
    evolution of its rest-frame velocity variances along S [m] (the collisions on an 8^3 grid
    of cells, b_max their face radius)."""
    rng = np.random.default_rng(13)
    N, nodes = 40000, 9
    E0 = 100.0 + PROTON
    gamma, beta = E0 / PROTON, np.sqrt(1 - (PROTON / E0) ** 2)
    rest = rng.normal(0, 1, (N, 3)) * np.array([1.5e-4, 1.5e-4, 2.25e-5]) * PROTON
    P = rest.copy()
    P[:, 2] = gamma * (rest[:, 2] + beta * np.sqrt(PROTON**2 + (rest**2).sum(1)))
    xyz = rng.uniform(-0.5, 0.5, (N, 3))
    M = np.zeros((N, 6))
    M[:, [0, 2]] = xyz[:, :2]
    M[:, 1], M[:, 3] = 1000 * P[:, 0] / P[:, 2], 1000 * P[:, 1] / P[:, 2]
    M[:, 5] = np.sqrt((P**2).sum(1))
    M[:, 4] = -xyz[:, 2] * M[:, 5] / P[:, 2] * np.sqrt(1 + (PROTON / M[:, 5]) ** 2)   # t = -z / beta_z
    P = momenta(M)
    frame = P.sum(0) / np.sqrt(PROTON**2 + (P**2).sum(1)).sum()
    v0 = variances(*rest_frame(P, frame))
    extent = np.ptp(xyz, 0)
    density = 1e10 / (extent.prod() * 1e-9) / gamma
    b_max = np.sqrt(extent[0] * extent[1] / np.pi) / (nodes - 1) / 1000
    landau = integrate.solve_ivp(lambda S, v: landau_heating(v, density, b_max=b_max) / (beta * gamma), (0, 100), v0,
                                 rtol=1e-6, dense_output=True)
    return hlv.Bunch6d(PROTON, 1e10, 1.0, M), M, frame, v0, landau.sol, nodes


@pytest.mark.parametrize("dS", [10.0, 100.0])
@pytest.mark.parametrize("K", [10, 100, 1000])
def test_a_100_MeV_bunch_heats_at_the_landau_rate_whatever_the_limit_and_the_step(bunch_100MeV, K, dS):
    bunch, M, frame, v0, landau, nodes = bunch_100MeV
    hlv.cvar.number_of_threads = 4
    hlv.rng_set_seed(13)
    F, _ = hlv.CollectiveEffect.compute_force(hlv.IntraBeamScattering(nodes, nodes, nodes, K), bunch, 0.0, dS * 1000)
    kicked = hlv.Bunch6d(PROTON, 1e10, 1.0, M)
    kicked.kick(F, dS)   # as the element applies it
    P0, P1 = momenta(M), momenta(kicked.get_phase_space("%x %xp %y %yp %t %Pc"))
    (p0, e0), (p1, e1) = rest_frame(P0, frame), rest_frame(P1, frame)
    measured = (variances(p1, e1) - v0) / (landau(dS) - v0)
    assert variances(p1, e1)[2] / v0[2] > 1.5
    assert measured[2] == pytest.approx(1.0, abs=0.1)
    # The transverse planes give the heat: their momenta random-walk far more than they
    # drift, and their spreads follow Landau's only to that noise.
    assert measured[:2] == pytest.approx([1.0, 1.0], abs=0.2 if dS == 100.0 else 0.4)
    assert (e1 - PROTON).sum() == pytest.approx((e0 - PROTON).sum(), rel=1e-9)


def waist_bunch(sigma, sigma_p, n=5000, seed=1):
    """n protons of 100 MeV at a round waist of rms size sigma [mm] and angle sigma_p [mrad],
    2 mm/c long, dP/P 1e-5: rows x, xp, y, yp, t, Pc."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    M[:, [0, 2]] = rng.normal(0.0, sigma, (n, 2))
    M[:, [1, 3]] = rng.normal(0.0, sigma_p, (n, 2))
    M[:, 4] = rng.normal(0.0, 2.0, n)
    M[:, 5] = np.sqrt((100.0 + PROTON) ** 2 - PROTON**2) * (1 + 1e-5 * rng.normal(0.0, 1.0, n))
    return M


def landau_along_drift(M, sigma, sigma_p, protons, L, nodes):
    """var(P) after L [m] of drift over var(P) before, from Landau's rate at each S of the
    drifting waist: the mean density that a Gaussian bunch's particles see, the velocity
    spread across that is not correlated with the position (sigma_p sigma / sigma(S)), and
    b_max the face radius of a cell of the grid over the particles where they are."""
    E = 100.0 + PROTON
    gamma = E / PROTON
    beta = np.sqrt(1 - 1 / gamma**2)
    sigma_z = beta * M[:, 4].std()   # mm, lab

    def rate(S, v):
        size = np.hypot(sigma, sigma_p * S)
        across = (beta * gamma * sigma_p * sigma / size * 1e-3) ** 2
        density = protons / ((4 * np.pi) ** 1.5 * size**2 * sigma_z) * 1e9 / gamma
        cell = [np.ptp(M[:, a] + M[:, a + 1] * S) / (nodes - 1) for a in (0, 2)]
        b_max = np.sqrt(cell[0] * cell[1] / np.pi) / 1000
        return landau_heating((across, across, v[0]), density, b_max=b_max)[2:] / (beta * gamma)

    v0 = (beta * M[:, 5].std() / M[:, 5].mean()) ** 2
    return integrate.solve_ivp(rate, (0, L), [v0], rtol=1e-6).y[0, -1] / v0


def drift_heating(sigma, sigma_p, L, kicks):
    """The growth of var(P) of a waist bunch of 1e10 protons through a drift of L [m] that
    carries the effect (16^3 nodes, K = 100) with `kicks` kicks, and Landau's along it."""
    hlv.cvar.number_of_threads = 4
    hlv.rng_set_seed(7)
    M = waist_bunch(sigma, sigma_p)
    drift = hlv.Drift(L)
    drift.set_cfx_nsteps(kicks)
    drift.add_collective_effect(hlv.IntraBeamScattering(16, 16, 16, 100))
    line = hlv.Lattice()
    line.append(drift)
    P = line.track(hlv.Bunch6d(PROTON, 1e10, 1.0, M)).get_phase_space("%Pc")[:, 0]
    return P.var() / M[:, 5].var() - 1, landau_along_drift(M, sigma, sigma_p, 1e10, L, 16) - 1


# Each kick weighs the bunch as it is where the kick falls.  A 0.2 mm, 0.2 mrad waist spreads
# tenfold over 10 m of drift, and its kicks must follow it: ten of them heat it at Landau's
# rate integrated along the drift (one, a half at either end, more than twice as much).  A
# waist of 0.5 mm and 0.05 mrad stays as it is over 2 m.
@pytest.mark.parametrize("sigma, sigma_p, L, kicks", [(0.2, 0.2, 10.0, 10), (0.5, 0.05, 2.0, 1), (0.5, 0.05, 2.0, 10)])
def test_kicks_that_follow_a_drifting_bunch_heat_it_at_the_landau_rate(sigma, sigma_p, L, kicks):
    growth, landau = drift_heating(sigma, sigma_p, L, kicks)
    assert landau > 0.4
    assert growth / landau == pytest.approx(1.0, abs=0.2)


# Where the bunch changes little within a kick, the kick's heating does not depend on its
# length: one kick over the 2 m heats as ten.
def test_one_kick_heats_a_steady_bunch_as_ten_do():
    one, _ = drift_heating(0.5, 0.05, 2.0, 1)
    ten, _ = drift_heating(0.5, 0.05, 2.0, 10)
    assert one / ten == pytest.approx(1.0, abs=0.1)


# One kick of 10 m through a drift carrying the effect, along S and in time (a volume): the
# pairs' collisions keep momentum and energy, and so does the kick that applies them, to
# rounding, with a pair alone, with many at the default grid and with the limit's lumped
# small angles.  Summed from the phase spaces before and after.
@pytest.mark.parametrize("N, grid", [(2, (2, 2, 2)), (1000, ()), (1000, (4, 4, 4, 10))])
@pytest.mark.parametrize("domain", ["S", "time"])
def test_a_kick_keeps_the_bunch_momentum_and_energy(domain, N, grid):
    hlv.rng_set_seed(14)
    rng = np.random.default_rng(14)
    P = 500.0 * (1 + 1e-3 * rng.standard_normal(N))   # MeV/c
    angles = rng.normal(0.0, 1e-3, (N, 2))            # rad
    xyz = rng.uniform(-0.5, 0.5, (N, 3))              # mm
    drift = hlv.Drift(10.0)
    drift.add_collective_effect(hlv.IntraBeamScattering(*grid))
    if domain == "S":
        M = np.zeros((N, 6))
        M[:, [0, 2, 4]] = xyz
        M[:, [1, 3]], M[:, 5] = 1000 * angles, P
        drift.set_cfx_nsteps(1)
        line = hlv.Lattice()
        line.append(drift)
        bunch = hlv.Bunch6d(PROTON, 1e10, 1.0, M)
        bunch.S = 3.0
        P0, P1 = momenta(M), momenta(line.track(bunch).get_phase_space("%x %xp %y %yp %t %Pc"))
    else:
        M = np.zeros((N, 9))
        M[:, [0, 2, 4]] = xyz + [0.0, 0.0, 3000.0]
        M[:, [1, 3]], M[:, 5] = angles * P[:, None], P
        M[:, 6:] = [PROTON, 1.0, 1e10]
        volume = hlv.Volume()
        volume.add(drift, 0, 0, 0)
        volume.dt_mm = volume.cfx_dt_mm = 10000.0
        volume.t_max_mm = 5000.0
        P0, P1 = M[:, [1, 3, 5]], volume.track(hlv.Bunch6dT(M)).get_phase_space("%Px %Py %Pz")
    E0, E1 = (np.sqrt(PROTON**2 + (Q**2).sum(1)) for Q in (P0, P1))
    assert np.abs(E1 - E0).sum() > 1e-3   # MeV exchanged
    assert (E1 - E0).sum() == pytest.approx(0.0, abs=1e-14 * E0.sum())
    assert (P1 - P0).sum(0) == pytest.approx(np.zeros(3), abs=1e-14 * np.abs(P0).sum())


def test_help_explains_the_constructor_arguments():
    doc = hlv.IntraBeamScattering.__init__.__doc__
    for part in ["Nx, Ny, Nz: the grid's nodes", "collisions_per_step K: how many collisions",
                 "K = -1 (the default) resolves every collision up to b_max, 0 switches the effect off"]:
        assert part in doc


# Kicks that once never ended: every particle at one time (a bunch of no length, whose density
# the binning makes that of one thin layer), a step of 1e300 mm, a particle at rest.  Each runs
# in its own process; one that does not return fails by the time-out.
HOSTILE = {
    "no length": """
        M[:, 4] = 0.0
        drift = hlv.Drift(1.0)
        drift.set_cfx_nsteps(1)
        drift.add_collective_effect(hlv.IntraBeamScattering(8, 8, 8, -1))
        line = hlv.Lattice()
        line.append(drift)
        out = line.track(hlv.Bunch6d(PROTON, 1e10, 1.0, M))
        print(out.get_ngood(), np.isfinite(out.get_phase_space("%x %xp %y %yp %t %Pc")).all())
        """,
    "endless step": """
        F, _ = hlv.CollectiveEffect.compute_force(hlv.IntraBeamScattering(8, 8, 8, -1),
                                                  hlv.Bunch6d(PROTON, 1e10, 1.0, M), 0.0, 1e300)
        print(len(F), np.isfinite(F).all())
        """,
    "at rest": """
        T = np.zeros((1, 6))
        F, _ = hlv.CollectiveEffect.compute_force(hlv.IntraBeamScattering(8, 8, 8, -1),
                                                  hlv.Bunch6dT(PROTON, 1e10, 1.0, T), 1e3)
        print(len(F), np.isfinite(F).all())
        """,
}


def child(body):
    return textwrap.dedent("""
        import numpy as np
        import Halvetra as hlv
        PROTON = 938.27208816
        hlv.cvar.number_of_threads = 2
        rng = np.random.default_rng(1)
        N = {N}
        M = np.zeros((N, 6))
        M[:, [0, 1, 2, 3]] = rng.normal(0.0, 1.0, (N, 4))      # mm, mrad
        M[:, 4] = rng.normal(0.0, 30.0, N)                     # mm/c
        M[:, 5] = 444.6 * (1 + 1e-3 * rng.normal(0.0, 1.0, N))   # 100 MeV
        """) + textwrap.dedent(body)


def run_child(source, timeout):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        return subprocess.run([sys.executable, "-c", source], env=env, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the kick did not return")


@pytest.mark.parametrize("body", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_dense_bunch_a_long_step_or_a_particle_at_rest_end_their_kick(body):
    done = run_child(child(body).replace("{N}", "2000"), 120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "True"


# One kick of 1e6 protons that resolves 1e4 collisions per pair, minutes of work, far longer
# than the time-out: Ctrl-C half a second into it ends the run, and the next run works.
def test_ctrl_c_interrupts_a_long_kick():
    body = """
        import os, signal, threading
        drift = hlv.Drift(1.0)
        drift.set_cfx_nsteps(1)
        drift.add_collective_effect(hlv.IntraBeamScattering(16, 16, 16, -1))
        line = hlv.Lattice()
        line.append(drift)
        beam = hlv.Bunch6d(PROTON, 1e10, 1.0, M)
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            line.track(beam)
            print("not interrupted")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print("next run S:", line.track(hlv.Bunch6d(PROTON, 1e10, 1.0, M[:100])).get_S())
        """
    done = run_child(child(body).replace("{N}", "1000000"), 60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["KeyboardInterrupt", "next run S: 1.0"], done.stderr
