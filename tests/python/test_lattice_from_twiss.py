"""A Lattice built from a Twiss table: the hand-made arc cell of tests/data tracked to the
optics its table records, the constructor's refusals, and malformed tables."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import Halvetra as hlv

DATA = os.path.join(os.path.dirname(__file__), "..", "data")
ARC_CELL = os.path.join(DATA, "arc_cell.tfs")
ELECTRON = 0.51099895    # MeV/c^2
P_REF = 2000.0           # MeV/c, the table's PC


def table_rows(path):
    """The data rows of a Twiss table as dictionaries of column name to text."""
    columns, rows = None, []
    with open(path) as f:
        for line in f:
            if line.startswith("*"):
                columns = line.split()[1:]
            elif line.strip() and line[0] not in "@$":
                rows.append(dict(zip(columns, line.split())))
    return rows


def twiss_of(u, up, delta):
    """beta [m], alpha, D [m], D' of one plane from the particles' coordinates [mm, mrad]
    and relative momentum deviations: the dispersion as the regression on delta, the
    betatron part what remains."""
    u, up, delta = u - u.mean(), up - up.mean(), delta - delta.mean()
    D, Dp = (u @ delta) / (delta @ delta), (up @ delta) / (delta @ delta)
    u, up = u - D * delta, up - Dp * delta
    s11, s12, s22 = np.mean(u * u), np.mean(u * up), np.mean(up * up)
    emittance = math.sqrt(s11 * s22 - s12 * s12)
    return s11 / emittance, -s12 / emittance, D / 1000.0, Dp / 1000.0


def linear_map(lattice, step=1e-3):
    """The 4x4 transverse map (x [mm], xp [mrad], y, yp) by central differences: the
    sextupoles' second-order terms cancel."""
    rows = [[0, 0, 0, 0, 0, P_REF]]
    for i in range(4):
        for sign in (1, -1):
            row = [0.0] * 6
            row[i], row[5] = sign * step, P_REF
            rows.append(row)
    out = lattice.track(hlv.Bunch6d(ELECTRON, 1.0, -1.0, np.array(rows))).get_phase_space("%x %xp %y %yp")
    return np.array([(out[1 + 2 * i] - out[2 + 2 * i]) / (2 * step) for i in range(4)]).T


def phase_advance(m, beta, alpha):
    """Turns of phase advanced through the 2x2 map m from Twiss functions beta, alpha."""
    return (math.atan2(m[0, 1], m[0, 0] * beta - m[0, 1] * alpha) / (2 * math.pi)) % 1.0


@pytest.fixture(scope="module")
def arc_cell():
    rows = table_rows(ARC_CELL)
    return hlv.Lattice(ARC_CELL), {k: float(v) for k, v in rows[0].items() if k not in ("NAME", "KEYWORD")}, \
        {k: float(v) for k, v in rows[-1].items() if k not in ("NAME", "KEYWORD")}


def test_the_arc_cell_has_one_element_per_row(arc_cell):
    lattice, _, end = arc_cell
    assert lattice.size() == len(table_rows(ARC_CELL))
    assert lattice.get_length() == pytest.approx(end["S"], abs=1e-12)
    names = [row["NAME"].strip('"') for row in table_rows(ARC_CELL)]
    assert [e.get_name() for e in lattice] == names
    assert [type(e).__name__ for e in lattice.get_elements_by_name("M?1")] == ["SBend", "SBend"]


def test_a_matched_beam_leaves_with_the_tables_optics(arc_cell):
    """10^5 electrons matched to the table's first row (geometric emittance 1e-8 m, momentum
    spread 1e-3).  The standard errors of the estimates are about 0.5 % of beta, 0.01 (1 + alpha^2)^0.5
    of alpha, 1e-3 m of D and 4e-4 of D': the tolerances are some five of them."""
    lattice, start, end = arc_cell
    hlv.rng_set_seed(33)
    twiss = hlv.Bunch6d_twiss()
    twiss.emitt_x = twiss.emitt_y = 1e-8 * 1e6 * P_REF / ELECTRON     # normalised, mm mrad
    twiss.beta_x, twiss.alpha_x = start["BETX"], start["ALFX"]
    twiss.beta_y, twiss.alpha_y = start["BETY"], start["ALFY"]
    twiss.disp_x, twiss.disp_px = start["DX"], start["DPX"]
    twiss.sigma_t, twiss.sigma_pt = 1.0, 1.0
    out = lattice.track(hlv.Bunch6d(ELECTRON, 1.0, -1.0, P_REF, twiss, 100000))
    assert out.get_ngood() == 100000
    x, xp, y, yp, P = out.get_phase_space("%x %xp %y %yp %P").T
    delta = P / P_REF - 1
    betx, alfx, dx, dpx = twiss_of(x, xp, delta)
    bety, alfy, _, _ = twiss_of(y, yp, delta)
    assert betx == pytest.approx(end["BETX"], rel=0.03)
    assert bety == pytest.approx(end["BETY"], rel=0.03)
    assert alfx == pytest.approx(end["ALFX"], abs=0.05 * math.hypot(1, end["ALFX"]))
    assert alfy == pytest.approx(end["ALFY"], abs=0.05 * math.hypot(1, end["ALFY"]))
    assert dx == pytest.approx(end["DX"], abs=0.005)
    assert dpx == pytest.approx(end["DPX"], abs=0.002)


def test_the_linear_map_advances_the_tables_phases(arc_cell):
    lattice, start, end = arc_cell
    m = linear_map(lattice)
    assert phase_advance(m[:2, :2], start["BETX"], start["ALFX"]) == pytest.approx(end["MUX"] - start["MUX"], abs=1e-6)
    assert phase_advance(m[2:, 2:], start["BETY"], start["ALFY"]) == pytest.approx(end["MUY"] - start["MUY"], abs=1e-6)


def test_constructor_arguments(tmp_path, capfd):
    with pytest.raises(TypeError) as error:
        hlv.Lattice(None)
    assert str(error.value) == "invalid null reference in method 'new_Lattice', argument 1 of type 'Lattice const &'"
    with pytest.raises(TypeError) as error:
        hlv.Lattice(1.5)
    assert str(error.value).startswith("in method 'new_Lattice', argument 1 of type 'std::string const &'")
    assert "Lattice::Lattice(std::string const &)" in str(error.value)
    missing = str(tmp_path / "missing.tfs")
    assert hlv.Lattice(missing).size() == 0
    assert capfd.readouterr().err == f"error: cannot open file '{missing}'.\n"


def test_a_table_lattice_is_an_ordinary_lattice():
    lattice = hlv.Lattice(ARC_CELL)
    assert len(lattice.get_quadrupoles()) == 3 and len(lattice.get_correctors()) == 2
    assert len(lattice.get_bpms()) == 1 and len(lattice.get_multipoles()) == 4
    assert lattice[2].get_S("entrance") == pytest.approx(0.4)   # the lattice is its elements' parent
    lattice[2].remove()
    assert lattice.size() == 20
    assert hlv.Lattice(lattice).size() == 20


@pytest.mark.parametrize("text, error, size", [
    ("* NAME KEYWORD L\nA DRIFT 1\nB DRIFT\n",
     "line 3 holds 2 cells where the column line names 3; the lattice ends before it.\n", 1),
    ("@ PC %le 1\nA DRIFT 1\n", "line 2 is a row before any column line; the lattice ends before it.\n", 0),
    (b"\x7fELF\x02\x01\x01\x00\x00\x00\n\x03\x00>\x00", "line 1 holds bytes that are not text; the lattice ends before it.\n", 0),
    # Cells no element can be made of: the rows before them are kept.
    ("* NAME KEYWORD L\nA DRIFT 1\nB QUADRUPOLE 0.5\nC DRIFT nan\nD DRIFT 1\n",
     "line 4: a length of nan m cannot describe an element; the lattice ends before it.\n", 2),
    ("* NAME KEYWORD L TILT\nA DRIFT 1 0\nB DRIFT 1 inf\n",
     "line 3 has a TILT that is not finite; the lattice ends before it.\n", 1),
], ids=["truncated row", "no column line", "binary bytes", "NaN length", "infinite roll"])
def test_malformed_tables(tmp_path, capfd, text, error, size):
    path = tmp_path / "malformed.tfs"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    assert hlv.Lattice(str(path)).size() == size
    assert capfd.readouterr().err.startswith(f"error: the Twiss table '{path}': {error}")


@pytest.mark.parametrize("lag, gain", [(0.25, 1.0), (0.0, 0.0), (0.75, -1.0)], ids=["crest", "lag 0", "trough"])
def test_a_cavity_row_gives_its_voltage_on_crest(tmp_path, lag, gain):
    """A 1 MV cavity of half a wavelength at 1.3 GHz: an electron of 2 GeV/c on crest (LAG
    0.25, after the lattice's autophase) gains 1 MeV, a quarter period away nothing (the
    field's interpolation and integration agree with that to about 1e-4)."""
    path = tmp_path / "cavity.tfs"
    path.write_text("@ CHARGE %le -1\n@ PC %le 2\n@ ENERGY %le 2.0000000652799805\n"
                    "* NAME KEYWORD L VOLT LAG FREQ\n"
                    f'"D" "DRIFT" 0.5 0 0 0\n"CAV" "RFCAVITY" 0.11530479153846154 1 {lag} 1300\n')
    lattice = hlv.Lattice(str(path))
    assert type(lattice[1]).__name__ == "Pillbox_Cavity"
    bunch = hlv.Bunch6d(ELECTRON, 1.0, -1.0, np.array([[0, 0, 0, 0, 0, P_REF]], dtype=float))
    out = lattice.track(bunch)
    E = lambda P: math.hypot(P, ELECTRON)
    assert E(out.get_phase_space("%P")[0, 0]) - E(P_REF) == pytest.approx(gain, abs=5e-4)



# Endless random bytes, seeded, after a NUL: a first line of random bytes that happened to
# be text would be read as a row of a table.  Written until the reader closes the pipe.
ENDLESS_RANDOM_BYTES = """
import os, random
r = random.Random(65)
os.write(1, b"\\0")
try:
    while True:
        os.write(1, r.randbytes(1 << 16))
except BrokenPipeError:
    pass
"""


def test_endless_random_bytes_give_an_error_line_not_endless_growth():
    # Under a memory limit, so that a reader that keeps what it reads fails at once instead
    # of taking the machine's memory (not under AddressSanitizer, whose shadow memory alone
    # passes any such limit: there such a reader fails at the time-out).
    limit = "" if "libasan" in os.environ.get("LD_PRELOAD", "") else \
        "import resource; resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30)); "
    script = limit + "import Halvetra as hlv; print(hlv.Lattice('/dev/stdin').size())"
    env = dict(os.environ, HALVETRA_NOSPLASH="1", HALVETRA_NO_UPDATE_CHECK="1")
    writer = subprocess.Popen([sys.executable, "-c", ENDLESS_RANDOM_BYTES], stdout=subprocess.PIPE)
    try:
        done = subprocess.run([sys.executable, "-c", script], stdin=writer.stdout, capture_output=True, text=True,
                              timeout=30, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("Lattice('/dev/stdin') on endless random bytes did not end within 30 s")
    finally:
        writer.stdout.close()
        writer.kill()
        writer.wait()
    assert done.returncode == 0, done.stderr
    assert done.stdout == "0\n"
    assert done.stderr == ("error: the Twiss table '/dev/stdin': line 1 holds bytes that are not text; "
                           "the lattice ends before it.\n")


def test_an_endless_file_gives_an_error_line_not_a_hang():
    script = "import Halvetra as hlv; print(hlv.Lattice('/dev/zero').size())"
    env = dict(os.environ, HALVETRA_NOSPLASH="1", HALVETRA_NO_UPDATE_CHECK="1")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0
    assert done.stdout == "0\n"
    assert done.stderr == "error: the Quorvel file '/dev/zero' has a line longer than 1048576 characters.\n"
