"""Importing Halvetra: the module constant, the module variables of cvar and their
access rules."""
import os
import subprocess

import pytest

import Halvetra as hlv

CONSTANTS = [
    ("clight", 299792458.0),
    ("muonmass", 105.6583745),
    ("protonmass", 938.2720813),
    ("electronmass", 0.51099895),
    ("muonlifetime", 658638.3641485437),
    ("s", 299792458000.0),
    ("ms", 299792458.0),
    ("us", 299792.458),
    ("ns", 299.792458),
    ("ps", 0.299792458),
    ("fs", 0.000299792458),
    ("C", 6.241509074460763e18),
    ("mC", 6241509074460763.0),
    ("uC", 6241509074460.763),
    ("nC", 6241509074.460763),
    ("pC", 6241509.0744607635),
    ("electron_anomalous_magnetic_moment", 0.00115965218062),
    ("proton_anomalous_magnetic_moment", 1.792854734463),
    ("muon_anomalous_magnetic_moment", 0.00116592059),
]

# The 24 variables in the order the module links them.
VARIABLES = (["version", "max_number_of_threads", "number_of_threads", "SC_engine"]
             + [name for name, _ in CONSTANTS] + ["Plasma_null_cell"])


def test_the_two_versions():
    assert hlv.HALVETRA_VERSION == "2.6.4a0"
    assert hlv.cvar.version == "2.7.0"
    assert isinstance(hlv.cvar.version, str)
    assert hlv.SHARED_PTR_DISOWN == 0


def test_the_observable_import_line_from_another_folder():
    env = dict(os.environ, HALVETRA_NO_UPDATE_CHECK="1", HALVETRA_NOSPLASH="1")
    out = subprocess.run(
        ["/usr/bin/python3", "-c",
         "import Halvetra as h; print(h.HALVETRA_VERSION, h.cvar.version)"],
        env=env, cwd="/", capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "2.6.4a0 2.7.0\n"
    assert out.stderr == ""


@pytest.mark.parametrize("name,value", CONSTANTS)
def test_constants_read_their_exact_values(name, value):
    got = getattr(hlv.cvar, name)
    assert type(got) is float
    assert got == value


@pytest.mark.parametrize("name", ["version", "max_number_of_threads"]
                         + [name for name, _ in CONSTANTS])
def test_read_only_variables_refuse_assignment(name):
    before = getattr(hlv.cvar, name)
    with pytest.raises(AttributeError) as err:
        setattr(hlv.cvar, name, 1)
    assert str(err.value) == f"Variable {name} is read-only."
    assert getattr(hlv.cvar, name) == before


def test_clight_is_read_only():
    with pytest.raises(AttributeError, match=r"^Variable clight is read-only\.$"):
        hlv.cvar.clight = 1
    assert hlv.cvar.clight == 299792458.0


def test_cvar_lists_its_24_variables_newest_first():
    assert str(hlv.cvar) == "(" + ", ".join(reversed(VARIABLES)) + ")"
    assert repr(hlv.cvar) == "<Swig global variables>"


def test_an_unknown_variable():
    with pytest.raises(AttributeError, match=r"^Unknown C global variable 'nope'$"):
        hlv.cvar.nope
    with pytest.raises(AttributeError, match=r"^Unknown C global variable 'nope'$"):
        hlv.cvar.nope = 1


def test_the_thread_counts_at_import():
    assert hlv.cvar.max_number_of_threads >= 1
    assert 1 <= hlv.cvar.number_of_threads <= hlv.cvar.max_number_of_threads


def test_rng_set_seed_refuses_a_negative_seed():
    with pytest.raises(OverflowError) as err:
        hlv.rng_set_seed(-1)
    assert "in method 'rng_set_seed', argument 1 of type 'unsigned long'" in str(err.value)


def test_a_numpy_without_its_array_interface_fails_the_import_and_not_the_process(tmp_path):
    core = tmp_path / "numpy" / "core"
    core.mkdir(parents=True)
    for module in (tmp_path / "numpy" / "__init__.py", core / "__init__.py",
                   core / "_multiarray_umath.py"):
        module.write_text("")
    build = os.path.dirname(os.path.abspath(hlv.__file__))
    code = ("try:\n"
            "    import Halvetra\n"
            "except ImportError as e:\n"
            "    print(e)\n"
            "print('still running')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), build]),
               HALVETRA_NO_UPDATE_CHECK="1", HALVETRA_NOSPLASH="1")
    out = subprocess.run(["/usr/bin/python3", "-c", code], env=env, cwd=str(tmp_path),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("numpy's array interface could not be imported: _ARRAY_API not found\n"
                          "still running\n")
