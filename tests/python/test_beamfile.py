import math
import os
import pathlib
import struct

import pytest

import Halvetra as hlv
import _Halvetra

ELECTRON = 0.51099895


def sample_bunch(n=3, S=1.5):
    b = hlv.Bunch6d(n)
    for i, p in enumerate(b):
        p.mass, p.Q, p.N = ELECTRON, -1.0, 1e6
        p.x, p.xp, p.y, p.yp, p.t, p.Pc = 0.1 * i, 0.2, -0.3 * i, 0.4, 5.0 * i, 10.0 + i
        p.set_id(-i - 1)
        p.set_pdg_id(11)
    b.S = S
    if n > 1:
        b[1].lost_at(2.5)
    return b


def sample_bunchT(n=2, t=7.0):
    b = hlv.Bunch6dT(n)
    for i, p in enumerate(b):
        p.mass, p.Q, p.N = ELECTRON, -1.0, 1e6
        p.X, p.Px, p.Y, p.Py, p.Z, p.Pz = i, 0.1, -i, 0.2, 10.0 * i, 20.0
        p.set_id(i)
    b.t = t
    return b


def stored(b):
    """The fields that a beam file keeps, lost markers included."""
    if isinstance(b, hlv.Bunch6d):
        rows = [(p.mass, p.Q, p.N, p.x, p.xp, p.y, p.yp, p.t, p.Pc, repr(p.S_lost),
                 p.get_id(), p.get_pdg_id()) for p in b]
        return (b.S, b.coasting(), rows)
    rows = [(p.mass, p.Q, p.N, p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, repr(p.t_lost),
             p.get_id(), p.get_pdg_id()) for p in b]
    return (b.t, b.coasting(), rows)


def stored_train(beam):
    return [stored(b) for b in beam]


@pytest.mark.parametrize("make, empty, view", [
    (sample_bunch, hlv.Bunch6d, stored),
    (sample_bunchT, hlv.Bunch6dT, stored),
    (lambda: hlv.Beam(2, sample_bunch(), 10.0), hlv.Beam, stored_train),
    (lambda: hlv.BeamT(2, sample_bunchT(), 5.0), hlv.BeamT, stored_train),
])
def test_save_and_load_round_trip(tmp_path, make, empty, view):
    obj = make()
    name = str(tmp_path / "obj.dat")
    assert obj.save(name) is True
    back = empty()
    assert back.load(name) is True
    assert view(back) == view(obj)


def test_load_reports_a_missing_file_and_leaves_the_object(tmp_path, capfd):
    b = sample_bunch()
    before = stored(b)
    name = str(tmp_path / "missing.dat")
    assert b.load(name) is False
    assert capfd.readouterr().err == f"error: file '{name}' does not exist\n"
    assert stored(b) == before


def test_save_into_a_missing_folder_fails_and_says_why(tmp_path, capfd):
    name = str(tmp_path / "no" / "such.dat")
    assert hlv.Beam().save(name) is False
    assert capfd.readouterr().err == f"error: couldn't write file '{name}': No such file or directory\n"


def test_a_folder_or_a_record_of_another_kind_loads_with_the_reason(tmp_path, capfd):
    beam = hlv.Beam()
    assert beam.load(str(tmp_path)) is False
    assert capfd.readouterr().err == f"error: file '{tmp_path}' cannot be read: it is a folder\n"
    name = str(tmp_path / "bunch.dat")
    assert sample_bunch(S=0.0).save(name)
    assert beam.load(name) is False and len(beam) == 0
    assert "is not a valid beam file: bytes follow the record" in capfd.readouterr().err


def test_save_replaces_a_longer_file(tmp_path):
    name = str(tmp_path / "b.dat")
    assert sample_bunch(5).save(name)
    assert sample_bunch(1).save(name)
    assert os.path.getsize(name) == 37 + 88


def test_damaged_file_is_refused_and_leaves_the_object(tmp_path, capfd):
    name = tmp_path / "b.dat"
    assert sample_bunch().save(str(name))
    data = bytearray(name.read_bytes())
    data[29:37] = struct.pack("<Q", 1 << 60)  # the particle count
    name.write_bytes(bytes(data))
    b = sample_bunch(2, S=-4.0)
    before = stored(b)
    assert b.load(str(name)) is False
    assert "is not a valid beam file" in capfd.readouterr().err
    assert stored(b) == before


def test_load_through_a_bunch_of_a_beam_changes_the_beam(tmp_path):
    name = str(tmp_path / "b.dat")
    assert sample_bunch(4, S=9.0).save(name)
    beam = hlv.Beam(2, sample_bunch(), 1.0)
    assert beam[1].load(name) is True
    assert beam[1].size() == 4 and beam[1].S == 9.0
    assert beam[0].size() == 3


def test_loading_constructor(tmp_path):
    name = str(tmp_path / "b.dat")
    assert sample_bunchT().save(name)
    assert stored(hlv.Bunch6dT(name)) == stored(sample_bunchT())


def test_sdds_description_defaults_to_the_built_in_text(tmp_path):
    default = tmp_path / "a.sdds"
    given = tmp_path / "b.sdds"
    b = sample_bunch()
    assert b.save_as_sdds_file(str(default)) is True
    assert b.save_as_sdds_file(str(given), "my bunch") is True
    assert default.read_text().splitlines()[1] == \
        '&description text="This file was created by Halvetra 2.7.0", &end'
    assert given.read_text().splitlines()[1] == '&description text="my bunch", &end'
    assert sample_bunchT().save_as_sdds_file(str(given), 'a "b"\n') is True
    assert given.read_text().splitlines()[1] == r'&description text="a \"b\"\n", &end'


def test_sdds_open_failure(tmp_path, capfd):
    missing = str(tmp_path / "missing")  # a line of its own first, for the repeated-line filter
    assert hlv.Bunch6d().load(missing) is False
    assert sample_bunch().save_as_sdds_file(str(tmp_path / "no" / "x.sdds")) is False
    assert capfd.readouterr().err == (f"error: file '{missing}' does not exist\n"
                                      "error: couldn't open file\n")


SDDS_OVERLOADS = ("Wrong number or type of arguments for overloaded function "
                  "'Bunch6d_save_as_sdds_file'.\n  Possible C/C++ prototypes are:\n"
                  "    Bunch6d::save_as_sdds_file(char const *,char const *) const\n"
                  "    Bunch6d::save_as_sdds_file(char const *) const\n")


def test_argument_errors():
    b = sample_bunch()
    cases = [
        (lambda: b.save(b"x.dat"), "in method 'Bunch6d_save', argument 2 of type 'char const *'"),
        (lambda: b.save(None), "in method 'Bunch6d_save', argument 2 of type 'char const *'"),
        (lambda: b.load(pathlib.Path("x.dat")),
         "in method 'Bunch6d_load', argument 2 of type 'char const *'"),
        (lambda: hlv.Beam.save(b, "x.dat"),
         "in method 'Beam_save', argument 1 of type 'Beam const *'"),
        (lambda: hlv.BeamT.load(b, "x.dat"), "in method 'BeamT_load', argument 1 of type 'BeamT *'"),
        (lambda: _Halvetra.Bunch6d_save_as_sdds_file(b), SDDS_OVERLOADS),
        (lambda: b.save_as_sdds_file("x.sdds", 3),
         "in method 'Bunch6d_save_as_sdds_file', argument 3 of type 'char const *'\n"
         "Additional information:\n" + SDDS_OVERLOADS),
        (lambda: _Halvetra.Bunch6d_save_as_sdds_file(b, "x", "y", "z"),
         "Bunch6d_save_as_sdds_file expected at most 3 arguments, got 4\n"
         "Additional information:\n" + SDDS_OVERLOADS),
        (lambda: _Halvetra.Bunch6d_save(b), "Bunch6d_save expected 2 arguments, got 1"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text


@pytest.mark.parametrize("make", [sample_bunch, sample_bunchT])
def test_dst_file(tmp_path, make):
    b = make()
    name = tmp_path / "b.dst"
    assert b.save_as_dst_file(str(name), 1300.0) is True
    alive = sum(1 for p in b if p.is_valid())
    data = name.read_bytes()
    assert len(data) == 31 + 48 * alive
    assert (data[0], data[1], data[22]) == (0xFD, 0x50, 0x54)
    assert struct.unpack_from("<i", data, 2)[0] == alive
    assert struct.unpack_from("<d", data, 14)[0] == 1300.0


def test_dst_with_a_zero_frequency_writes_nothing(tmp_path, capfd):
    # A line of its own first, so that the repeated-line filter lets the message through.
    missing = str(tmp_path / "missing")
    assert hlv.Beam().load(missing) is False
    zero = tmp_path / "zero.dst"
    assert sample_bunch().save_as_dst_file(str(zero), 0) is False
    assert sample_bunchT().save_as_dst_file(str(zero), 0.0) is False
    assert capfd.readouterr().err == (f"error: file '{missing}' does not exist\n"
                                      "error: frequency must be != 0.0\n")
    assert not zero.exists()


def test_dst_argument_errors():
    b = sample_bunchT()
    cases = [
        (lambda: b.save_as_dst_file("x.dst", "1300"),
         "in method 'Bunch6dT_save_as_dst_file', argument 3 of type 'double'"),
        (lambda: b.save_as_dst_file(b"x.dst", 1300.0),
         "in method 'Bunch6dT_save_as_dst_file', argument 2 of type 'char const *'"),
        (lambda: hlv.Bunch6d.save_as_dst_file(b, "x.dst", 1300.0),
         "in method 'Bunch6d_save_as_dst_file', argument 1 of type 'Bunch6d const *'"),
        (lambda: _Halvetra.Bunch6dT_save_as_dst_file(b, "x.dst"),
         "Bunch6dT_save_as_dst_file expected 3 arguments, got 2"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text
