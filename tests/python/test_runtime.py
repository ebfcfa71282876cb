"""The runtime core from Python: the start-up and its environment variables, the module
variables number_of_threads, SC_engine and Plasma_null_cell, and the module functions.
No test touches the network: every start-up in a sub-process runs with
HALVETRA_NO_UPDATE_CHECK=1."""
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra

START_UP_VARIABLES = ("HALVETRA_NUMBER_OF_THREADS", "HALVETRA_NOSPLASH", "HALVETRA_NO_SPLASH")


def run_python(code, **variables):
    """Runs `code` in a fresh /usr/bin/python3 from the root folder, with none of the
    start-up variables set except those given (None unsets), and no update check."""
    env = {k: v for k, v in os.environ.items() if k not in START_UP_VARIABLES}
    env["HALVETRA_NO_UPDATE_CHECK"] = "1"
    for name, value in variables.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run(["/usr/bin/python3", "-c", code], env=env, cwd="/",
                          capture_output=True, text=True, timeout=60)


# --- start-up ----------------------------------------------------------------------------

BANNER = re.compile(r"\A\nHalvetra, version 2\.7\.0\n\n"
                    r"Halvetra was compiled with GSL-(?P<gsl>[0-9.]+) and (?P<fftw>fftw-3[^\n]*)\n"
                    r"\n")


def test_the_banner_lines_in_order():
    out = run_python("import Halvetra; print('after the import')")
    assert out.returncode == 0, out.stderr
    m = BANNER.match(out.stdout)
    assert m, repr(out.stdout)
    assert out.stdout[m.end():] == "after the import\n"
    assert out.stderr == ""
    gsl_config = shutil.which("gsl-config")
    if gsl_config:   # the GSL version compiled against, not a fixed text
        version = subprocess.run([gsl_config, "--version"], capture_output=True, text=True)
        assert m.group("gsl") == version.stdout.strip()


@pytest.mark.parametrize("name,value", [("HALVETRA_NOSPLASH", ""), ("HALVETRA_NOSPLASH", "1"),
                                        ("HALVETRA_NO_SPLASH", "0"), ("HALVETRA_NO_SPLASH", "")])
def test_either_splash_variable_with_any_value_hides_the_banner(name, value):
    out = run_python("import Halvetra; print('quiet')", **{name: value})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "quiet\n"


def threads_after_import(value):
    out = run_python("import Halvetra as h; print(h.cvar.number_of_threads, "
                     "h.cvar.max_number_of_threads)",
                     HALVETRA_NOSPLASH="1", HALVETRA_NUMBER_OF_THREADS=value)
    assert out.returncode == 0, out.stderr
    n, most = map(int, out.stdout.split())
    return n, most


def test_halvetra_number_of_threads_lowers_the_count():
    n, most = threads_after_import("3")
    assert n == (3 if most > 3 else most)
    n, most = threads_after_import("1")
    assert n == 1


@pytest.mark.parametrize("value", ["0", "-2", "abc", "", "99999999999", "100000"])
def test_unusable_thread_counts_change_nothing(value):
    n, most = threads_after_import(value)
    assert n == most


@pytest.mark.parametrize("value", [" 2", "2 threads", "2abc"])
def test_a_thread_count_is_read_like_the_standard_conversion(value):
    n, most = threads_after_import(value)
    assert n == min(2, most)


# --- number_of_threads -------------------------------------------------------------------

@pytest.fixture
def threads():
    saved = hlv.cvar.number_of_threads
    yield
    hlv.cvar.number_of_threads = saved


def test_number_of_threads_takes_a_valid_count(threads):
    hlv.cvar.number_of_threads = 1
    assert hlv.cvar.number_of_threads == 1
    hlv.cvar.number_of_threads = hlv.cvar.max_number_of_threads
    assert hlv.cvar.number_of_threads == hlv.cvar.max_number_of_threads
    hlv.cvar.number_of_threads = 0
    hlv.cvar.number_of_threads = True   # bool is an int
    assert hlv.cvar.number_of_threads == 1


@pytest.mark.parametrize("value,error", [(4.0, TypeError), ("4", TypeError), (None, TypeError),
                                         (-1, OverflowError), (2**64, OverflowError)])
def test_number_of_threads_refuses_what_is_not_a_count(threads, value, error):
    before = hlv.cvar.number_of_threads
    with pytest.raises(error, match=r"^in variable 'HLV::number_of_threads' of type 'size_t'$"):
        hlv.cvar.number_of_threads = value
    assert hlv.cvar.number_of_threads == before


def test_zero_threads_is_refused_with_an_error_line():
    code = ("import Halvetra as h\n"
            "h.cvar.number_of_threads = 1\n"
            "h.cvar.number_of_threads = 0\n"
            "print(h.cvar.number_of_threads)\n")
    out = run_python(code, HALVETRA_NOSPLASH="1")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "1\n"
    assert out.stderr == "error: the number of threads must be at least 1 (it stays 1)\n"


def test_too_many_threads_are_clamped_with_a_warning_line():
    code = ("import Halvetra as h\n"
            "h.cvar.number_of_threads = 2**63 + 5\n"
            "print(h.cvar.number_of_threads == h.cvar.max_number_of_threads)\n"
            "print(h.cvar.max_number_of_threads)\n")
    out = run_python(code, HALVETRA_NOSPLASH="1")
    assert out.returncode == 0, out.stderr
    same, most = out.stdout.split()
    assert same == "True"
    assert out.stderr == (f"warning: the number of threads is limited to {most}, "
                          "the number of hardware threads\n")


# --- SC_engine and Plasma_null_cell -----------------------------------------------------

def two_protons():
    b = hlv.Bunch6dT(2)
    for p, x in zip(b, (0.0, 1.0)):
        p.mass, p.Q, p.N, p.X = 938.27208816, 1.0, 1.0, x
    return b


def test_sc_engine_after_start_up_is_a_particle_in_cell_engine_and_can_be_replaced_or_emptied():
    saved = hlv.cvar.SC_engine
    try:
        assert type(saved) is hlv.SpaceCharge_PIC_FreeSpace
        assert saved.compute_force(two_protons()).shape == (2, 3)
        engine = hlv.SpaceCharge_P2P()
        hlv.cvar.SC_engine = engine
        read = hlv.cvar.SC_engine
        assert type(read) is hlv.SpaceCharge_P2P
        assert read.compute_force(two_protons())[0, 0] == -1.439964485044516e-9   # that same engine
        hlv.cvar.SC_engine = None
        assert hlv.cvar.SC_engine is None
    finally:
        hlv.cvar.SC_engine = saved


@pytest.mark.parametrize("value", [3, "engine", 1.5])
def test_sc_engine_refuses_what_is_not_an_engine(value):
    saved = hlv.cvar.SC_engine
    hlv.cvar.SC_engine = hlv.SpaceCharge_P2P()
    try:
        with pytest.raises(TypeError) as err:
            hlv.cvar.SC_engine = value
        assert str(err.value) == "in variable 'HLV::SC_engine' of type 'std::shared_ptr< SpaceCharge >'"
        # Still the particle-to-particle engine.
        assert hlv.cvar.SC_engine.compute_force(two_protons())[0, 0] == -1.439964485044516e-9
    finally:
        hlv.cvar.SC_engine = saved


def test_plasma_null_cell_is_a_bare_pointer_that_can_be_assigned_back():
    cell = hlv.cvar.Plasma_null_cell
    assert "Plasma::Cell *" in repr(cell)
    hlv.cvar.Plasma_null_cell = cell
    assert int(hlv.cvar.Plasma_null_cell) == int(cell)   # the same cell, not a copy
    with pytest.raises(TypeError) as err:
        hlv.cvar.Plasma_null_cell = None
    assert str(err.value) == ("invalid null reference in variable 'Plasma::null_cell' "
                              "of type 'Plasma::Cell'")
    with pytest.raises(TypeError) as err:
        hlv.cvar.Plasma_null_cell = 3
    assert str(err.value) == "in variable 'Plasma::null_cell' of type 'Plasma::Cell'"


# --- random engine -----------------------------------------------------------------------

ENGINES = ["mt19937", "ranlux24_base", "ranlux48_base", "ranlux24", "ranlux48", "knuth_b"]


@pytest.fixture
def engine():
    yield
    hlv.rng_set("mt19937")


def test_rng_get_names_the_engine_selected(engine):
    for name in ENGINES:
        assert hlv.rng_set(name) is None
        assert hlv.rng_get() == name
        assert isinstance(hlv.rng_get(), str)


def test_rng_get_starts_with_mt19937():
    out = run_python("import Halvetra as h; print(h.rng_get())", HALVETRA_NOSPLASH="1")
    assert out.stdout == "mt19937\n"


def test_rng_set_seed(engine):
    assert hlv.rng_set_seed(42) is None
    assert hlv.rng_set_seed(0) is None
    assert hlv.rng_set_seed(2**64 - 1) is None
    assert hlv.rng_set_seed(True) is None
    message = r"^in method 'rng_set_seed', argument 1 of type 'unsigned long'$"
    with pytest.raises(OverflowError, match=message):
        hlv.rng_set_seed(-1)
    with pytest.raises(OverflowError, match=message):
        hlv.rng_set_seed(2**64)
    with pytest.raises(TypeError, match=message):
        hlv.rng_set_seed(1.5)
    with pytest.raises(TypeError, match=message):
        hlv.rng_set_seed("42")


@pytest.mark.parametrize("value", [42, None, b"mt19937", 1.5])
def test_rng_set_refuses_what_is_not_a_name(engine, value):
    hlv.rng_set("ranlux24")
    with pytest.raises(TypeError, match=r"^in method 'rng_set', argument 1 of type 'char const \*'$"):
        hlv.rng_set(value)
    assert hlv.rng_get() == "ranlux24"


def test_an_unknown_engine_prints_the_exact_message_and_changes_nothing():
    code = ("import Halvetra as h\n"
            "h.rng_set('knuth_b')\n"
            "print(h.rng_set('MT19937'))\n"
            "print(h.rng_get())\n")
    out = run_python(code, HALVETRA_NOSPLASH="1")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "None\nknuth_b\n"
    assert out.stderr == "error: unknown random number generator 'MT19937'\n"


# --- relativistic kinematics -------------------------------------------------------------

def test_lorentz_boost_matrix_of_zero_is_the_identity():
    for beta in (np.zeros(3), 0, np.zeros((1, 3))):
        m = hlv.lorentz_boost_matrix(beta)
        assert m.shape == (4, 4)
        assert np.array_equal(m, np.eye(4))


def test_lorentz_boost_matrix_argument_rules():
    with pytest.raises(TypeError, match="^expected a vector array or a real scalar$"):
        hlv.lorentz_boost_matrix([0.0, 0.0, 0.0])
    for shape in [(2,), (3, 3)]:
        with pytest.raises(ValueError, match="expected a vector with 3 elements"):
            hlv.lorentz_boost_matrix(np.zeros(shape))
    assert hlv.lorentz_boost_matrix(np.zeros(3, dtype=int)).shape == (4, 4)
    with pytest.raises(TypeError, match="^Cannot cast array data from dtype"):
        hlv.lorentz_boost_matrix(np.zeros(3, dtype=complex))


def test_lorentz_boost_matrix_of_a_velocity():
    b = 0.6
    m = hlv.lorentz_boost_matrix(np.array([0.0, 0.0, b]))
    g = 1 / np.sqrt(1 - b * b)
    expected = np.array([[g, 0, 0, -g * b], [0, 1, 0, 0], [0, 0, 1, 0], [-g * b, 0, 0, g]])
    assert np.allclose(m, expected, rtol=0, atol=1e-14)


def test_relativistic_velocity_addition():
    r = hlv.relativistic_velocity_addition(np.array([0.0, 0.0, 0.5]), np.array([0.0, 0.0, 0.5]))
    assert r.shape == (3, 1)
    assert np.allclose(r.ravel(), [0, 0, 0.8], rtol=0, atol=1e-15)
    r = hlv.relativistic_velocity_addition(0.1, np.zeros(3))
    assert r.shape == (3, 1)
    assert np.allclose(r.ravel(), [0.1, 0.1, 0.1], rtol=0, atol=1e-15)
    with pytest.raises(TypeError, match="^relativistic_velocity_addition expected 2 arguments, got 1$"):
        _Halvetra.relativistic_velocity_addition(np.zeros(3))


def test_lorentz_boost_of_a_four_vector():
    r = hlv.lorentz_boost(np.zeros(3), np.array([[1.0, 2.0, 3.0, 4.0]]))
    assert r.shape == (4, 1)
    assert np.array_equal(r.ravel(), [1, 2, 3, 4])
    with pytest.raises(ValueError, match="expected a vector with 4 elements"):
        hlv.lorentz_boost(np.zeros(3), np.zeros(3))
    overload = ("Wrong number or type of arguments for overloaded function 'lorentz_boost'.\n"
                "  Possible C/C++ prototypes are:\n"
                "    HLV::lorentz_boost(StaticVector< 3 > const &,StaticVector< 4 > const &)\n"
                "    HLV::lorentz_boost(StaticVector< 3 > const &,FourVector const &)\n")
    with pytest.raises(TypeError) as err:
        hlv.lorentz_boost(np.zeros(3))
    assert str(err.value) == overload
    with pytest.raises(TypeError) as err:
        hlv.lorentz_boost(np.zeros(3), "x")
    assert str(err.value) == ("expected a vector array or a real scalar\n"
                              "Additional information:\n" + overload)
