"""What a careless or hostile caller gets: huge counts, odd file names, failed writes,
misused views, numbers that describe nothing.  Each case ends in a clear Python exception
or the library's error line, and leaves the objects and files as they were."""
import contextlib
import gc
import math
import os
import pathlib
import resource
import signal
import threading

import numpy as np
import pytest

import Halvetra as hlv


def species_matrix(rows, columns=8):
    """Rows of x, xp, y, yp, t, Pc, mass, Q (more columns are zero)."""
    M = np.zeros((rows, columns))
    M[:, 5], M[:, 6], M[:, 7] = 100.0, 0.511, -1.0
    return M


def bunch(cls=hlv.Bunch6d, n=5):
    b = cls(species_matrix(n))
    for i, p in enumerate(b):
        p.N = i + 1.0
    return b


@pytest.mark.parametrize("call, name", [
    (lambda: hlv.Beam(2**63, bunch(), 1.0), "new_Beam"),
    (lambda: hlv.BeamT(2**63, bunch(hlv.Bunch6dT), 1.0), "new_BeamT"),
    (lambda: hlv.Beam().append(2**62, bunch(), 1.0), "Beam_append"),
    (lambda: hlv.BeamT().append(2**40, bunch(hlv.Bunch6dT, 1000), 1.0), "BeamT_append"),
    (lambda: bunch().resize(2**57), "Bunch6d_resize"),
    (lambda: bunch(hlv.Bunch6dT).resize(2**62), "Bunch6dT_resize"),
    (lambda: hlv.Bunch6d(2**60), "new_Bunch6d"),
    (lambda: hlv.Bunch6d(1.0, 1.0, 1.0, 10.0, hlv.Bunch6d_twiss(), 2**62), "new_Bunch6d"),
    (lambda: hlv.Bunch6dT(1.0, 1.0, 1.0, 10.0, hlv.Bunch6dT_twiss(), 2**62), "new_Bunch6dT"),
    (lambda: hlv.Bunch6d_QR(1.0, 1.0, 1.0, 10.0, hlv.Bunch6d_twiss(), 2**62), "Bunch6d_QR"),
])
def test_a_count_whose_storage_cannot_exist_raises_memory_error_naming_the_call(call, name):
    with pytest.raises(MemoryError) as e:
        call()
    assert str(e.value) == f"out of memory in method '{name}'"


def test_an_argument_array_that_no_memory_could_copy_raises_memory_error_naming_the_call():
    huge = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**40, 6), strides=(0, 0))
    b = bunch()
    with pytest.raises(MemoryError) as e:
        b.set_phase_space(huge)
    assert str(e.value) == "out of memory in method 'Bunch6d_set_phase_space'"
    assert len(b) == 5


def test_a_refused_count_leaves_the_object_as_it_was():
    beam = hlv.Beam(2, bunch(), 1.0)
    b = beam[0]
    with pytest.raises(MemoryError):
        beam.append(2**62, bunch(), 1.0)
    with pytest.raises(MemoryError):
        b.resize(2**57)
    assert len(beam) == 2 and len(b) == 5 and not b.thisown


# Every call that takes a file name, given bunch b and beam.
FILE_CALLS = {
    "save": lambda b, beam, f: b.save(f),
    "load": lambda b, beam, f: b.load(f),
    "beam save": lambda b, beam, f: beam.save(f),
    "beam load": lambda b, beam, f: beam.load(f),
    "sdds": lambda b, beam, f: b.save_as_sdds_file(f),
    "sdds with a description": lambda b, beam, f: b.save_as_sdds_file(f, "d"),
    "dst": lambda b, beam, f: b.save_as_dst_file(f, 1300.0),
    "constructor": lambda b, beam, f: hlv.Bunch6d(f),
}


@pytest.mark.parametrize("call", FILE_CALLS.values(), ids=FILE_CALLS.keys())
def test_a_file_name_with_a_nul_character_is_refused(tmp_path, call):
    with pytest.raises(ValueError, match="^embedded null character$"):
        call(bunch(), hlv.Beam(bunch()), str(tmp_path / "x.dat\0.evil"))
    assert os.listdir(tmp_path) == []


def test_a_file_name_that_cannot_be_encoded_says_so(tmp_path):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        bunch().save(str(tmp_path / "\ud800.dat"))
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        hlv.Bunch6dT(str(tmp_path / "\ud800.dat"))
    with pytest.raises(ValueError, match="^embedded null character$"):
        hlv.Bunch6dT("a\0b")


@contextlib.contextmanager
def file_size_limit(limit):
    """Writes beyond `limit` bytes fail (EFBIG) instead of ending the process."""
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, old_limit[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)


@pytest.mark.parametrize("save", [
    lambda b, f: b.save(f),
    lambda b, f: b.save_as_sdds_file(f),
    lambda b, f: b.save_as_dst_file(f, 1300.0),
], ids=["beam file", "sdds", "dst"])
# A name as long as a folder entry can be leaves no room for a temporary file beside it, as
# a folder that is not writable does: the file is then written in place.
@pytest.mark.parametrize("entry", ["b.out", "b" * 251 + ".out"], ids=["temporary beside", "in place"])
def test_a_failed_save_leaves_the_previous_file_as_it_was(tmp_path, save, entry, capfd):
    name = str(tmp_path / entry)
    assert save(bunch(n=3), name)
    before = pathlib.Path(name).read_bytes()
    os.chmod(name, 0o640)
    with file_size_limit(len(before) + 10):
        assert save(bunch(n=3000), name) is False
    assert "couldn't write file" in capfd.readouterr().err
    assert pathlib.Path(name).read_bytes() == before
    assert os.stat(name).st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == [entry]


def test_a_save_replaces_the_file_a_link_leads_to_and_keeps_the_link(tmp_path):
    target, link = tmp_path / "b.dat", tmp_path / "link.dat"
    assert bunch(n=2).save(str(target))
    link.symlink_to(target)
    assert bunch(n=4).save(str(link))
    assert link.is_symlink() and len(hlv.Bunch6d(str(target))) == 4


def test_a_save_into_a_pipe_writes_the_same_bytes_directly(tmp_path):
    b = bunch()
    assert b.save(str(tmp_path / "regular.dat"))
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(pathlib.Path(fifo).read_bytes()))
    reader.start()
    assert b.save(fifo)
    reader.join(timeout=30)
    assert received == [(tmp_path / "regular.dat").read_bytes()]


@pytest.mark.parametrize("cls", [hlv.Bunch6d, hlv.Bunch6dT])
def test_a_view_cannot_be_made_to_own_its_element(cls):
    b = bunch(cls)
    view = b[2]
    view.thisown = True
    del view
    gc.collect()
    assert [p.N for p in b] == [1.0, 2.0, 3.0, 4.0, 5.0]
    view = b[1]
    view.thisown = True
    b.append(bunch(cls, 1000))   # moves the particles: the view takes its copy
    view.N = -1.0
    assert view.N == -1.0 and b[1].N == 2.0


def refused_set_phase_space(b):
    with pytest.raises(ValueError, match="got a 2 x 3 matrix"):
        b.set_phase_space(np.zeros((2, 3)))


# Calls that fail, or succeed without moving the particles of bunch b.
CALLS_THAT_MOVE_NOTHING = {
    "failed load": lambda b, tmp: b.load(str(tmp / "missing.dat")),
    "refused append": lambda b, tmp: pytest.raises(ValueError, b.append, np.zeros((2, 6))),
    "refused set_phase_space": lambda b, tmp: refused_set_phase_space(b),
    "refused resize": lambda b, tmp: pytest.raises(MemoryError, b.resize, 2**57),
    "resize to its size": lambda b, tmp: b.resize(len(b)),
    "shrink behind the view": lambda b, tmp: b.resize(3),
}


@pytest.mark.parametrize("call", CALLS_THAT_MOVE_NOTHING.values(), ids=CALLS_THAT_MOVE_NOTHING.keys())
@pytest.mark.parametrize("cls", [hlv.Bunch6d, hlv.Bunch6dT])
def test_a_view_stays_in_its_container_through_a_call_that_moves_nothing(cls, call, tmp_path, capfd):
    b = bunch(cls)
    view = b[1]
    call(b, tmp_path)
    assert not view.thisown and view._owner is b
    view.N = 9.0
    assert b[1].N == 9.0


def test_a_bunch_view_stays_in_its_train_through_a_failed_load(tmp_path, capfd):
    beam = hlv.Beam(2, bunch(), 1.0)
    view = beam[1]
    assert beam.load(str(tmp_path / "missing.dat")) is False
    assert not view.thisown and view._owner is beam


@pytest.mark.parametrize("cls, place", [(hlv.Bunch6d, "S"), (hlv.Bunch6dT, "t")])
@pytest.mark.parametrize("step", [math.nan, math.inf, -math.inf])
def test_a_drift_that_is_not_finite_is_refused_and_changes_nothing(cls, place, step):
    b = bunch(cls)
    columns = "%N %x %y" if cls is hlv.Bunch6d else "%N %X %Y"
    before = b.get_phase_space(columns)
    with pytest.raises(ValueError, match="::drift\\(\\) requires a finite step"):
        b.drift(step)
    assert getattr(b, place) == 0.0
    assert np.array_equal(b.get_phase_space(columns), before)
    assert all(p.is_valid() for p in b)


def twiss(cls, **fields):
    t = cls()
    t.emitt_x, t.beta_x, t.emitt_y, t.beta_y = 1.0, 5.0, 1.0, 5.0
    for name, value in fields.items():
        setattr(t, name, value)
    return t


TWISS_THAT_DESCRIBE_NO_BEAM = [
    ({"beta_x": -1.0}, "beta_x = -1"),
    ({"emitt_x": 1.0, "beta_x": 0.0}, "beta_x = 0"),
    ({"emitt_y": -2.0}, "emitt_y = -2"),
    ({"alpha_y": math.nan}, "alpha_y = nan"),
    ({"disp_z": math.inf}, "disp_z = inf"),
    ({"emitt_z": 1.0, "beta_z": 0.0}, "beta_z = 0"),
    ({"emitt_z": 1.0, "beta_z": -3.0}, "beta_z = -3"),
]


@pytest.mark.parametrize("make", [
    lambda t: hlv.Bunch6d(1.0, 1e6, 1.0, 10.0, twiss(hlv.Bunch6d_twiss, **t), 100),
    lambda t: hlv.Bunch6dT(1.0, 1e6, 1.0, 10.0, twiss(hlv.Bunch6dT_twiss, **t), 100),
    lambda t: hlv.Bunch6d_QR(1.0, 1e6, 1.0, 10.0, twiss(hlv.Bunch6d_twiss, **t), 100),
], ids=["Bunch6d", "Bunch6dT", "Bunch6d_QR"])
@pytest.mark.parametrize("fields, named", TWISS_THAT_DESCRIBE_NO_BEAM)
def test_twiss_parameters_that_describe_no_beam_give_an_error_line_and_no_particles(
        make, fields, named, capfd):
    hlv.rng_set("a line of its own, so that the repeated-line filter lets the next through")
    capfd.readouterr()
    assert len(make(fields)) == 0
    assert f"error: the Twiss parameters cannot describe a beam: {named} (" in capfd.readouterr().err


def test_a_longitudinal_beta_is_not_needed_where_a_spread_is_given():
    t = twiss(hlv.Bunch6d_twiss, emitt_z=1.0, beta_z=-1.0, sigma_t=2.0)
    assert len(hlv.Bunch6d(1.0, 1e6, 1.0, 10.0, t, 10)) == 0   # a negative beta is never a beam
    t.beta_z = 0.0
    assert len(hlv.Bunch6d(1.0, 1e6, 1.0, 10.0, t, 10)) == 10


@pytest.mark.parametrize("cls", [hlv.Bunch6d, hlv.Bunch6dT])
def test_appending_a_matrix_without_the_species_columns_is_a_value_error(cls):
    b = bunch(cls)
    with pytest.raises(ValueError) as e:
        b.append(np.zeros((2, 6)))
    assert str(e.value) == f"{cls.__name__}::append() requires a matrix of 8 or more columns, got a 2 x 6 matrix"
    assert len(b) == 5
    b.append(np.zeros((0, 6)))   # no rows: nothing to append, nothing refused
    b.append(species_matrix(2, 11))
    assert len(b) == 7
