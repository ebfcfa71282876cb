"""TransferLine from Python: its constructors, their refusals, copies and __assign__."""
import os

import numpy as np
import pytest

import Halvetra as hlv

QUIRKS = os.path.join(os.path.dirname(__file__), "..", "data", "twiss_quirks.tfs")
# Quarter turn in both planes over 1 m: S, BETX, ALFX, MUX, BETY, ALFY, MUY.
QUARTER_TURN = np.array([[0, 1, 0, 0, 1, 0, 0], [1, 1, 0, 0.25, 1, 0, 0.25]], dtype=float)
def test_constructors_by_argument_count(capfd):
    assert hlv.TransferLine().get_length() == 0
    assert hlv.TransferLine(QUARTER_TURN, 1000.0).get_length() == 1
    assert hlv.TransferLine(QUARTER_TURN, 1000.0, 1.0, -1.0, 0.01).get_length() == 1
    assert hlv.TransferLine(QUIRKS).get_length() == 3      # rows at S 0, 1, 1, 3
    assert hlv.TransferLine(QUIRKS, 2000.0).get_length() == 3
    assert capfd.readouterr().err == ""


def test_a_copy_has_its_own_table():
    line = hlv.TransferLine(QUIRKS)
    copy = hlv.TransferLine(line)
    del line
    assert type(copy) is hlv.TransferLine
    assert copy.get_length() == 3


@pytest.mark.parametrize("matrix, shape", [(np.zeros((5, 6)), "5 x 6"), (np.zeros((2, 12)), "2 x 12"), (5.0, "1 x 1")],
                         ids=["6 columns", "12 columns", "a number"])
def test_a_matrix_without_7_to_11_columns_is_a_value_error(matrix, shape):
    with pytest.raises(ValueError) as e:
        hlv.TransferLine(matrix, 1000.0)
    assert str(e.value) == "TransferLine() requires a 7-to-11-column matrix as an input, got a %s matrix" % shape


def test_a_missing_file_gives_an_empty_line(tmp_path, capfd):
    name = str(tmp_path / "missing.tfs")
    assert hlv.TransferLine(name).get_length() == 0
    assert capfd.readouterr().err == f"error: cannot open file '{name}'.\n"


@pytest.mark.parametrize("args, message", [
    ((QUARTER_TURN, 1000.0, 1.0), "Wrong number or type of arguments for overloaded function 'new_TransferLine'"),
    ((None,), "invalid null reference in method 'new_TransferLine', argument 1 of type 'TransferLine const &'"),
    ((1,), "in method 'new_TransferLine', argument 1 of type 'std::string const &'"),
    ((QUARTER_TURN, "x"), "in method 'new_TransferLine', argument 2 of type 'double'"),
    ((QUARTER_TURN, 1000.0, 0, 0, "x"), "in method 'new_TransferLine', argument 5 of type 'double'"),
], ids=["three arguments", "None", "a number alone", "text P_ref", "text ALFA"])
def test_refused_arguments(args, message):
    with pytest.raises(TypeError) as error:
        hlv.TransferLine(*args)
    assert str(error.value).startswith(message)


def test_none_is_refused_without_the_overload_list():
    with pytest.raises(TypeError) as error:
        hlv.TransferLine(None)
    assert "Possible C/C++ prototypes" not in str(error.value)


def test_assign_makes_a_copy_and_returns_none():
    line = hlv.TransferLine()
    other = hlv.TransferLine(QUIRKS)
    other.set_name("other")
    assert line.__assign__(other) is None
    assert line.get_length() == 3
    assert line.get_name() == "other"
    other.__assign__(hlv.TransferLine())
    assert line.get_length() == 3   # a copy, not a share
    line.__assign__(line)
    assert line.get_length() == 3
    with pytest.raises(TypeError, match=r"invalid null reference in method 'TransferLine___assign__', "
                                        r"argument 2 of type 'TransferLine const &'"):
        line.__assign__(None)


def tracked(line, rows, pc=1000.0):
    """The phase space (x, xp, y, yp, t) of protons of momentum pc after a lattice of the line."""
    lattice = hlv.Lattice()
    lattice.append(line)
    M = np.array([[x, xp, y, yp, 0.0, pc] for x, xp, y, yp in rows], dtype=float)
    out = lattice.track(hlv.Bunch6d(938.27208816, 1.0, 1.0, M))
    return out.get_phase_space("%x %xp %y %yp %t")


def test_a_quarter_turn_in_a_lattice():
    x, xp, y, yp, t = tracked(hlv.TransferLine(QUARTER_TURN, 1000.0), [(1, 0, 0, 2)])[0]
    assert abs(x) < 1e-12 and xp == pytest.approx(-1, abs=1e-12)
    assert y == pytest.approx(2, abs=1e-12) and abs(yp) < 1e-12
    assert t > 0


def test_a_file_without_pc_refuses_to_track(tmp_path, capfd):
    name = tmp_path / "no_pc.tfs"
    name.write_text("* L BETX ALFX MUX BETY ALFY MUY\n0 1 0 0 1 0 0\n1 1 0 0.25 1 0 0.25\n")
    line = hlv.TransferLine(str(name))
    assert "no usable reference momentum" in capfd.readouterr().err
    phase_space = tracked(line, [(1, 0, 0, 0)])
    assert phase_space[0, 0] == 1.0   # not moved by the line
    assert "TransferLine without a reference momentum cannot track" in capfd.readouterr().err
    given = tracked(hlv.TransferLine(str(name), 1000.0), [(1, 0, 0, 0)])
    assert abs(given[0, 0]) < 1e-12


def test_dispersion_at_the_end_with_table_samples_along_the_line():
    """A pair 1 % off momentum started on the dispersion of a line that starts with some ends
    on the table's dispersion at the end, also with 100 table samples along the line."""
    table = np.array([[0, 5, 1, 0, 3, -0.5, 0, 1.2, 0.3],
                      [1, 3.4, 0.6, 0.06, 4, -0.5, 0.05, 1.5, 0.3],
                      [2, 2.6, 0.2, 0.14, 5, -0.5, 0.09, 0.14, -0.2]], dtype=float)
    for tt_nsteps in (0, 100):
        line = hlv.TransferLine(table, 1000.0)
        line.set_tt_nsteps(tt_nsteps)
        lattice = hlv.Lattice()
        lattice.append(line)
        M = np.array([[1.2 * d, 0.3 * d, 0, 0, 0, 1000.0 + d] for d in (10.0, -10.0)])
        (x1, xp1), (x2, xp2) = lattice.track(hlv.Bunch6d(938.27208816, 1.0, 1.0, M)).get_phase_space("%x %xp")
        assert (x1 - x2) / 20.0 == pytest.approx(0.14, abs=1e-12)
        assert (xp1 - xp2) / 20.0 == pytest.approx(-0.2, abs=1e-12)
