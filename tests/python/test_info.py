import math

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra

BUNCH6D_INFO_FIELDS = (
    "S mean_x mean_y mean_t mean_xp mean_yp mean_Px mean_Py mean_Pz mean_P mean_K mean_E "
    "mean_Sx mean_Sy mean_Sz sigma_x sigma_y sigma_t sigma_px sigma_py sigma_pt sigma_E sigma_P "
    "emitt_x emitt_y emitt_z emitt_4d emitt_6d alpha_x alpha_y alpha_z beta_x beta_y beta_z "
    "disp_x disp_y disp_z disp_px disp_py rmax rmax90 rmax99 rmax99p9 xmax xmax90 xmax99 ymax "
    "ymax90 ymax99 transmission").split()
BUNCH6DT_INFO_FIELDS = (
    "t mean_X mean_Y mean_Z mean_Px mean_Py mean_Pz mean_K mean_E mean_Sx mean_Sy mean_Sz "
    "sigma_X sigma_Y sigma_Z sigma_Px sigma_Py sigma_Pz sigma_E emitt_x emitt_y emitt_z emitt_4d "
    "emitt_6d alpha_x alpha_y alpha_z beta_x beta_y beta_z disp_x disp_y disp_z disp_px disp_py "
    "rmax rmax90 rmax99 rmax99p9 xmax xmax90 xmax99 ymax ymax90 ymax99 transmission").split()


def test_five_particle_example():
    M = np.zeros((5, 8))
    M[:, 0] = [0, 2, -2, 0, 0]
    M[:, 1] = [0, 0, 0, 1, -1]
    M[:, 5], M[:, 6], M[:, 7] = 10, 1, -1
    info = hlv.Bunch6d(M).get_info()
    assert info.sigma_x == pytest.approx(math.sqrt(2), rel=1e-15)
    assert info.emitt_x == pytest.approx(10, rel=1e-15)
    assert info.beta_x == pytest.approx(2, rel=1e-15)
    assert info.alpha_x == 0
    assert info.mean_E == pytest.approx(math.sqrt(101), rel=1e-15)
    assert info.transmission == 5


def twiss_covariance(emittance, alpha, beta):
    return emittance * np.array([[beta, -alpha], [-alpha, (1 + alpha**2) / beta]])


def gaussian(cov, n, seed):
    """n samples of the given covariance; the first one at the centre (the reference)."""
    rng = np.random.default_rng(seed)
    z = rng.multivariate_normal(np.zeros(len(cov)), cov, size=n)
    z[0] = 0
    return z


def test_bunch6d_statistics_of_a_gaussian_bunch():
    m, P0, n = 0.51099895, 100.0, 100_000
    bg = P0 / m
    # Known second moments: x, xp, y, yp [mm, mrad], t [mm/c], dP [MeV/c].
    cov = np.zeros((6, 6))
    cov[:2, :2] = twiss_covariance(0.01, -1.2, 5.0)
    cov[2:4, 2:4] = twiss_covariance(0.02, 0.5, 3.0)
    cov[4, 4], cov[5, 5], cov[4, 5], cov[5, 4] = 1.0, 0.01, 0.05, 0.05
    z = gaussian(cov, n, 1)
    M = np.column_stack([z[:, :5], P0 + z[:, 5], np.full(n, m), np.full(n, -1.0),
                         np.full(n, 1e3)])
    b = hlv.Bunch6d(M)
    info = b.get_info()

    # numpy's covariance of the same phase space, with pt = 1000 E / P_ref.
    ps = b.get_phase_space("%x %xp %y %yp %t %E")
    ps[:, 5] *= 1000 / P0
    S = np.cov(ps.T)
    ex = math.sqrt(np.linalg.det(S[:2, :2]))
    ex0 = math.sqrt(np.linalg.det(S[np.ix_([0, 1, 5], [0, 1, 5])]) / S[5, 5])
    expected = {
        "sigma_x": math.sqrt(S[0, 0]), "sigma_t": math.sqrt(S[4, 4]),
        "emitt_x": bg * ex, "emitt_y": bg * math.sqrt(np.linalg.det(S[2:4, 2:4])),
        "emitt_z": bg * math.sqrt(np.linalg.det(S[4:, 4:])),
        "emitt_4d": bg * abs(np.linalg.det(S[:4, :4])) ** 0.25,
        "emitt_6d": bg * abs(np.linalg.det(S)) ** (1 / 6),
        "alpha_x": -S[0, 1] / ex0, "beta_x": (S[0, 0] - S[0, 5] ** 2 / S[5, 5]) / ex0,
        "disp_x": S[0, 5] / S[5, 5], "sigma_pt": math.sqrt(S[5, 5]),
        "mean_x": ps[:, 0].mean(), "mean_E": ps[:, 5].mean() * P0 / 1000,
    }
    for name, value in expected.items():
        assert getattr(info, name) == pytest.approx(value, rel=1e-9, abs=1e-12), name
    assert info.transmission == n * 1e3

    # ... and the moments the bunch was made from, within sampling error.
    assert info.sigma_x == pytest.approx(math.sqrt(0.05), rel=0.01)
    assert info.emitt_x == pytest.approx(0.01 * bg, rel=0.02)
    assert info.emitt_y == pytest.approx(0.02 * bg, rel=0.02)
    assert info.alpha_x == pytest.approx(-1.2, rel=0.02)
    assert info.beta_x == pytest.approx(5.0, rel=0.02)
    assert info.alpha_y == pytest.approx(0.5, rel=0.03)
    assert info.beta_y == pytest.approx(3.0, rel=0.02)
    assert info.sigma_t == pytest.approx(1.0, rel=0.01)


def test_bunch6dT_statistics_of_a_gaussian_bunch():
    m, P0, n = 938.27, 1000.0, 100_000
    cov = np.zeros((6, 6))
    cov[:2, :2] = twiss_covariance(0.01, 0.8, 2.0) * P0 / 1000  # X [mm], Px [MeV/c]
    cov[2:4, 2:4] = twiss_covariance(0.03, -0.3, 7.0) * P0 / 1000
    cov[4, 4], cov[5, 5], cov[4, 5], cov[5, 4] = 4.0, 1.0, 0.5, 0.5
    z = gaussian(cov, n, 2)
    z[:, 0] += 500.0 * z[:, 5] / P0  # a dispersion of 500 mm
    z[:, 5] += P0
    M = np.column_stack([z, np.full(n, m), np.full(n, 1.0)])
    b = hlv.Bunch6dT(M)
    info = b.get_info()

    S = np.cov(b.get_phase_space().T)  # X Px Y Py Z Pz
    ex = math.sqrt(np.linalg.det(S[:2, :2]))
    ex0 = math.sqrt(np.linalg.det(S[np.ix_([0, 1, 5], [0, 1, 5])]) / S[5, 5])
    gx = ex0 * 1000 / P0
    mean_Pz = M[:, 5].mean()
    expected = {
        "sigma_X": math.sqrt(S[0, 0]), "sigma_Pz": math.sqrt(S[5, 5]),
        "emitt_x": ex * 1000 / m, "emitt_z": math.sqrt(np.linalg.det(S[4:, 4:])) * 1000 / m,
        "emitt_4d": abs(np.linalg.det(S[:4, :4])) ** 0.25 * 1000 / m,
        "alpha_x": -S[0, 1] / ex0, "beta_x": (S[0, 0] - S[0, 5] ** 2 / S[5, 5]) / gx,
        "disp_x": S[0, 5] * mean_Pz / S[5, 5], "mean_Pz": mean_Pz,
    }
    for name, value in expected.items():
        assert getattr(info, name) == pytest.approx(value, rel=1e-9), name
    assert info.disp_x == pytest.approx(500.0, rel=0.02)
    assert info.alpha_x == pytest.approx(0.8, rel=0.03)
    assert info.beta_x == pytest.approx(2.0, rel=0.02)
    assert info.emitt_y == pytest.approx(0.03 * P0 / m, rel=0.02)


def test_records_are_independent_zeroed_values():
    for record, fields in ((hlv.Bunch6d_info(), BUNCH6D_INFO_FIELDS),
                           (hlv.Bunch6dT_info(), BUNCH6DT_INFO_FIELDS)):
        assert all(getattr(record, f) == 0.0 for f in fields)
    b = hlv.Bunch6d(np.column_stack([np.arange(4.0), np.zeros((4, 4)), np.full((4, 3), 10)]))
    a, c = b.get_info(), b.get_info()
    a.emitt_x = 7.0
    assert c.emitt_x != 7.0 and b.get_info().emitt_x == c.emitt_x
    assert b.get_info().sigma_x == pytest.approx(np.std(np.arange(4.0), ddof=1))


@pytest.mark.parametrize("value, stored", [(True, 1.0), (3, 3.0), (np.float64(2.5), 2.5),
                                           (-math.inf, -math.inf)])
def test_setters_store_numbers(value, stored):
    info = hlv.Bunch6d_info()
    info.mean_x = value
    assert info.mean_x == stored and type(info.mean_x) is float


@pytest.mark.parametrize("value", [np.float32(1), np.int64(1), "1", None, 10**400])
def test_setters_refuse_other_values(value):
    with pytest.raises(TypeError) as e:
        hlv.Bunch6dT_info().sigma_Pz = value
    assert str(e.value) == "in method 'Bunch6dT_info_sigma_Pz_set', argument 2 of type 'double'"


def test_record_classes_do_not_mix():
    with pytest.raises(TypeError) as e:
        _Halvetra.Bunch6d_info_S_get(hlv.Bunch6dT_info())
    assert str(e.value) == "in method 'Bunch6d_info_S_get', argument 1 of type 'Bunch6d_info *'"


def test_get_bunch_info_columns(capfd):
    info = hlv.Bunch6d_info()
    info.S, info.mean_x, info.emitt_y = 1.5, 2.0, 3.0
    assert info.get_bunch_info().tolist() == [[1.5], [2.0], [0.0], [0.0], [3.0]]
    assert info.get_bunch_info("%mean_x").shape == (1, 1)
    capfd.readouterr()
    values = info.get_bunch_info("%S 2.5 %nope %also %mean_x")
    assert values.shape == (5, 1) and np.isnan(values[2:4]).all()
    assert values[[0, 1, 4], 0].tolist() == [1.5, 2.5, 2.0]
    assert capfd.readouterr().err == "error: unknown identifier '%nope'\n"
    t = hlv.Bunch6dT_info()
    t.t, t.mean_Px, t.mean_Py, t.mean_Pz = 4.0, 2.0, 3.0, 6.0
    assert t.get_bunch_info("%t %mean_P").tolist() == [[4.0], [7.0]]
    with pytest.raises(TypeError, match="argument 2 of type 'char const \\*'"):
        info.get_bunch_info(b"%S")


def test_get_info_refuses_anything_but_a_selector():
    b = hlv.Bunch6d(2)
    with pytest.raises(TypeError) as e:
        b.get_info(None)
    assert str(e.value).startswith("invalid null reference in method 'Bunch6d_get_info', "
                                   "argument 2 of type 'ParticleSelector const &'")
    with pytest.raises(TypeError, match="argument 2 of type 'ParticleSelector const &'"):
        hlv.Bunch6dT(2).get_info(b)


def test_empty_bunches():
    b = hlv.Bunch6d()
    b.S = 3.0
    info = b.get_info()
    assert info.S == 3.0 and all(getattr(info, f) == 0 for f in BUNCH6D_INFO_FIELDS[1:])
    t = hlv.Bunch6dT()
    t.t = 2.0
    assert t.get_info().t == 2.0 and t.get_info().mean_E == 0


def test_get_info_from_several_threads_on_one_bunch():
    from concurrent.futures import ThreadPoolExecutor
    rng = np.random.default_rng(4)
    n = 50_000
    M = np.column_stack([rng.normal(size=(n, 5)), 100 + rng.normal(size=n), np.ones(n),
                         -np.ones(n)])
    b = hlv.Bunch6d(M)
    expected = b.get_info().emitt_x
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: b.get_info().emitt_x, range(40)))
    assert results == [expected] * 40


def info_on_threads(bunch, threads):
    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = threads
    try:
        return bunch.get_info()
    finally:
        hlv.cvar.number_of_threads = saved


def correlated_y(n, seed):
    """A Gaussian (y, y') [mm, mrad] with alpha 1.5, beta 8 m, emittance 1e-3 mm mrad."""
    return gaussian(twiss_covariance(1e-3, 1.5, 8.0), n, seed)


@pytest.mark.parametrize("threads", sorted({1, 3, hlv.cvar.max_number_of_threads}))
def test_bunch6d_at_one_momentum_has_no_energy_spread_and_no_dispersion(threads):
    # Protons at 120 GeV/c: a sum of 20000 equal energies divided by 20000 is not that
    # energy, and the spread it leaves made dispersions of 1e5 m.
    m, P0, n = 938.27208816, 120000.0, 20_000
    yy = correlated_y(n, 6)
    M = np.column_stack([np.zeros(n), np.zeros(n), yy, np.zeros(n), np.full(n, P0)])
    info = info_on_threads(hlv.Bunch6d(m, 1.0, 1.0, M), threads)
    for name in ("sigma_E", "sigma_P", "sigma_pt", "disp_x", "disp_y", "disp_px", "disp_py",
                 "disp_z", "emitt_z", "emitt_6d"):
        assert getattr(info, name) == 0, name
    assert info.mean_P == P0 and info.mean_E == pytest.approx(math.hypot(m, P0), rel=1e-15)
    S = np.cov(yy.T)
    ey = math.sqrt(np.linalg.det(S))
    assert info.beta_y == pytest.approx(S[0, 0] / ey, rel=1e-12)
    assert info.alpha_y == pytest.approx(-S[0, 1] / ey, rel=1e-12)
    assert info.emitt_y == pytest.approx(ey * P0 / m, rel=1e-12)


@pytest.mark.parametrize("threads", sorted({1, 3, hlv.cvar.max_number_of_threads}))
def test_bunch6dT_at_one_longitudinal_momentum_has_no_dispersion(threads):
    m, P0, n = 938.27208816, 120000.0 * math.sqrt(1.01), 20_000  # Pz sums round
    yy = correlated_y(n, 8) * [1.0, P0 / 1000]  # Y [mm], Py [MeV/c]
    M = np.column_stack([np.zeros(n), np.zeros(n), yy, np.zeros(n), np.full(n, P0),
                         np.full(n, m), np.ones(n)])
    info = info_on_threads(hlv.Bunch6dT(M), threads)
    for name in ("sigma_Pz", "disp_x", "disp_y", "disp_z", "disp_px", "disp_py"):
        assert getattr(info, name) == 0, name
    assert info.mean_Pz == P0
    S = np.cov(yy.T)
    gy = math.sqrt(np.linalg.det(S)) * 1000 / P0
    assert info.beta_y == pytest.approx(S[0, 0] / gy, rel=1e-12)
    assert info.alpha_y == pytest.approx(-S[0, 1] / (gy * P0 / 1000), rel=1e-12)


def test_statistics_of_a_large_bunch_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(9)
    n = 70_001
    M = np.column_stack([rng.normal(size=(n, 5)), 120000 * (1 + 1e-4 * rng.normal(size=n))])
    M[::3, 5] = 120000.0
    b = hlv.Bunch6d(938.27208816, 1.0, 1.0, M)
    records = [info_on_threads(b, t) for t in sorted({1, 2, 3, hlv.cvar.max_number_of_threads})]
    for name in BUNCH6D_INFO_FIELDS:
        assert len({getattr(r, name) for r in records}) == 1, name
