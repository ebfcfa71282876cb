import math

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra

TEXT_FIELDS = ["species", "rand_generator", "dist_z", "dist_pz", "dist_x", "dist_y", "dist_px", "dist_py"]
FLAG_FIELDS = {"noise_reduc": True, "cathode": False}
SHAPES = ["shape_z", "shape_t", "shape_x", "shape_y"]
CUTS = ["c_sig_z", "c_sig_t", "c_sig_ekin", "c_sig_x", "c_sig_y", "c_sig_px", "c_sig_py"]
NUMBER_FIELDS = [
    "q_total", "ref_zpos", "ref_clock", "ref_ekin", "sig_z", "shape_z", "c_sig_z", "lz", "rz", "sig_t", "shape_t",
    "c_sig_t", "lt", "rt", "sig_ekin", "c_sig_ekin", "le", "re", "emit_z", "emit_t", "cor_ekin", "e_photon",
    "phi_eff", "sig_x", "shape_x", "c_sig_x", "lx", "rx", "x_off", "disp_x", "sig_y", "shape_y", "c_sig_y", "ly",
    "ry", "y_off", "disp_y", "nemit_x", "sig_px", "c_sig_px", "lpx", "rpx", "cor_px", "nemit_y", "sig_py",
    "c_sig_py", "lpy", "rpy", "cor_py", "charge", "mass", "p_ref", "nmacro"]


def test_new_record_has_the_defaults():
    g = hlv.Bunch6dT_Generator()
    assert len(NUMBER_FIELDS) + len(FLAG_FIELDS) == 55
    for name in NUMBER_FIELDS:
        value = getattr(g, name)
        expected = 2.0 if name in SHAPES else 4.0 if name in CUTS else 0.0
        assert type(value) is float and value == expected, name
    for name, expected in FLAG_FIELDS.items():
        assert getattr(g, name) is expected
    assert g.species == "electron" and g.rand_generator == "halton"
    for name in TEXT_FIELDS[2:]:
        assert getattr(g, name) == "gaussian"
    with pytest.raises(TypeError):
        hlv.Bunch6dT_Generator(1)


def test_numbers_are_stored_unjudged():
    g = hlv.Bunch6dT_Generator()
    for k, name in enumerate(NUMBER_FIELDS):
        setattr(g, name, -0.5 - k)
    for k, name in enumerate(NUMBER_FIELDS):
        assert getattr(g, name) == -0.5 - k, name
    g.q_total = True
    assert g.q_total == 1.0
    g.q_total = 3
    assert g.q_total == 3.0 and type(g.q_total) is float
    g.q_total = math.nan
    assert math.isnan(g.q_total)
    for bad in ["1", None, 10**400]:
        with pytest.raises(TypeError) as e:
            g.nmacro = bad
        assert str(e.value) == "in method 'Bunch6dT_Generator_nmacro_set', argument 2 of type 'double'"
    assert g.nmacro == -0.5 - NUMBER_FIELDS.index("nmacro")


def test_flags_take_only_bools():
    g = hlv.Bunch6dT_Generator()
    g.cathode = True
    assert g.cathode is True
    for bad in [1, 0, 1.0, None, np.bool_(True)]:
        with pytest.raises(TypeError) as e:
            g.cathode = bad
        assert str(e.value) == "in method 'Bunch6dT_Generator_cathode_set', argument 2 of type 'bool'"
    assert g.cathode is True
    with pytest.raises(TypeError) as e:
        g.noise_reduc = 0
    assert str(e.value) == "in method 'Bunch6dT_Generator_noise_reduc_set', argument 2 of type 'bool'"


def test_text_fields_keep_what_was_written():
    g = hlv.Bunch6dT_Generator()
    for name in TEXT_FIELDS:
        setattr(g, name, "Odd Name " + name)
        assert getattr(g, name) == "Odd Name " + name
    with pytest.raises(TypeError) as e:
        g.species = None
    assert str(e.value) == ("invalid null reference in method 'Bunch6dT_Generator_species_set', argument 2 of "
                            "type 'std::string const &'")
    with pytest.raises(TypeError):
        g.dist_px = b"gaussian"


def test_accessor_argument_errors():
    g = hlv.Bunch6dT_Generator()
    with pytest.raises(TypeError) as e:
        _Halvetra.Bunch6dT_Generator_q_total_get(hlv.Bunch6d_twiss())
    assert str(e.value) == "in method 'Bunch6dT_Generator_q_total_get', argument 1 of type 'Bunch6dT_Generator *'"
    with pytest.raises(TypeError) as e:
        _Halvetra.Bunch6dT_Generator_q_total_set(g)
    assert str(e.value) == "Bunch6dT_Generator_q_total_set expected 2 arguments, got 1"


def electrons():
    g = hlv.Bunch6dT_Generator()
    g.q_total = 0.5
    g.ref_ekin = 1.0
    g.sig_x = g.sig_y = g.sig_z = 1.0
    g.sig_px = g.sig_py = 1.0
    g.sig_ekin = 1.0
    return g


def test_default_record_makes_an_empty_bunch(capfd):
    b = hlv.Bunch6dT(hlv.Bunch6dT_Generator(), 100)
    assert isinstance(b, hlv.Bunch6dT) and len(b) == 0
    assert "error: please define a valid bunch charge q_total (nC)\n" in capfd.readouterr().err
    b = hlv.Bunch6d(hlv.Bunch6dT_Generator(), 100)
    assert isinstance(b, hlv.Bunch6d) and len(b) == 0
    assert "error: Bunch6d() can only generate cathode-like beams\n" in capfd.readouterr().err


def test_generated_bunch_carries_the_charge_and_the_spreads():
    g = electrons()
    g.dist_x = "U"
    b = hlv.Bunch6dT(g, 5000)
    assert len(b) == 5000
    assert sum(p.N * p.Q for p in b) / hlv.cvar.nC == pytest.approx(-0.5, rel=1e-12)
    x = np.array([p.X for p in b])
    z = np.array([p.Z for p in b])
    assert x.std(ddof=1) == pytest.approx(1.0, rel=0.005)
    assert z.std(ddof=1) == pytest.approx(1.0, rel=0.005)
    again = hlv.Bunch6dT(g, 5000)
    assert [p.Pz for p in again] == [p.Pz for p in b]
    assert g.mass == 0.0 and g.nmacro == 0.0 and g.dist_x == "U"


def test_cathode_bunch6d_sits_at_the_reference_position():
    g = electrons()
    g.cathode = True
    g.sig_t = 0.002
    g.ref_zpos = 1.5
    b = hlv.Bunch6d(g, 200)
    assert len(b) == 200 and b.S == 1.5
    t = np.array([p.t for p in b])
    assert t.std(ddof=1) == pytest.approx(0.002 * hlv.cvar.ns, rel=0.01)
    with pytest.raises(TypeError) as e:
        hlv.Bunch6d(None, 10)
    assert "new_Bunch6d" in str(e.value)
