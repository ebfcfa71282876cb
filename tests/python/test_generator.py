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
