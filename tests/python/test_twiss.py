import math

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra

TWISS_FIELDS = ["emitt_x", "emitt_y", "emitt_z", "alpha_x", "alpha_y", "alpha_z", "beta_x", "beta_y", "beta_z",
                "sigma_t", "sigma_pt", "disp_x", "disp_px", "disp_y", "disp_py", "disp_z"]
TWISST_FIELDS = [{"sigma_t": "sigma_z", "sigma_pt": "sigma_pz"}.get(f, f) for f in TWISS_FIELDS]


@pytest.mark.parametrize("cls,fields", [("Bunch6d_twiss", TWISS_FIELDS), ("Bunch6dT_twiss", TWISST_FIELDS)])
def test_twiss_records(cls, fields):
    tw = getattr(hlv, cls)()
    assert all(getattr(tw, f) == 0.0 for f in fields)
    for k, f in enumerate(fields):
        setattr(tw, f, -1.5 * k)
    assert [getattr(tw, f) for f in fields] == [-1.5 * k for k in range(len(fields))]
    with pytest.raises(TypeError) as e:
        tw.beta_x = "1"
    assert str(e.value) == f"in method '{cls}_beta_x_set', argument 2 of type 'double'"


def plane(bunch, u, up):
    a = np.array([getattr(p, u) for p in bunch])
    b = np.array([getattr(p, up) for p in bunch])
    cov = np.cov(a, b)
    e = math.sqrt(np.linalg.det(cov))
    return e, cov[0, 0] / e, -cov[0, 1] / e


def test_bunch6d_from_twiss_has_the_requested_emittance_and_a_reference_particle():
    tw = hlv.Bunch6d_twiss()
    tw.emitt_x, tw.beta_x, tw.alpha_x = 1.0, 10.0, 0.5
    tw.sigma_t, tw.sigma_pt = 1.0, 1.0
    b = hlv.Bunch6d(1.0, 1e10, -1.0, 10.0, tw, 1000)
    assert len(b) == 1000
    e, beta, alpha = plane(b, "x", "xp")
    assert e == pytest.approx(0.1, rel=1e-12)
    assert beta == pytest.approx(10.0, rel=0.1) and alpha == pytest.approx(0.5, abs=0.15)
    p0 = b[0]
    assert (p0.x, p0.xp, p0.y, p0.yp, p0.t) == (0, 0, 0, 0, 0)
    assert p0.Pc == pytest.approx(10.0, rel=1e-12)
    tw.emitt_x = tw.beta_x = 0.0   # a plane without spread
    b = hlv.Bunch6d(1.0, 1e10, -1.0, 10.0, tw, 100, 3.0)
    assert all(p.x == 0 and p.xp == 0 for p in b)
    assert all(abs(p.t) <= 3.01 for p in b)


def test_bunch6dT_from_twiss():
    tw = hlv.Bunch6dT_twiss()
    tw.emitt_y, tw.beta_y = 2.0, 5.0
    b = hlv.Bunch6dT(1.0, 1e10, 1.0, 10.0, tw, 500)
    assert len(b) == 500
    e, _, _ = plane(b, "Y", "Py")
    assert e * 1000 / 10.0 == pytest.approx(0.2, rel=1e-12)
    assert (b[0].X, b[0].Y, b[0].Z, b[0].Pz) == (0, 0, 0, 10.0)
    assert len(hlv.Bunch6dT(1.0, 1e10, 1.0, 10.0, tw, 0)) == 0


def test_tiny_gaussian_cut_is_refused(capfd):
    b = hlv.Bunch6d(1.0, 1.0, 1.0, 10.0, hlv.Bunch6d_twiss(), 10, 1e-9)
    assert len(b) == 0
    assert "error: a gaussian cut of 1e-09 sigma is too small to sample" in capfd.readouterr().err


def test_twiss_argument_is_required():
    with pytest.raises(TypeError) as e:
        _Halvetra.new_Bunch6d(1.0, 1.0, 1.0, 10.0, None, 10)
    assert str(e.value).startswith(
        "invalid null reference in method 'new_Bunch6d', argument 5 of type 'Bunch6d_twiss'")
