"""Views of particles and bunches never outlive the storage they look into.

A view taken before a call that moves or frees the elements of its container (growing,
replacing or releasing it) keeps the values it had and owns them from then on; under
AddressSanitizer, reading it afterwards would otherwise be a heap-use-after-free.
"""
import subprocess
import sys

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat

BUNCHES = [hlv.Bunch6d, hlv.Bunch6dT]
TRAINS = [(hlv.Beam, hlv.Bunch6d), (hlv.BeamT, hlv.Bunch6dT)]


def numbered(cls, n):
    """A bunch whose particle i stands for i + 1 real particles."""
    b = cls(n)
    for i, p in enumerate(b):
        p.N = i + 1.0
    return b


def phase_space(rows, columns=6):
    M = np.zeros((rows, columns))
    M[:, 5] = 100.0
    return M


def saved(obj, tmp_path):
    name = str(tmp_path / "saved.dat")
    assert obj.save(name)
    return name


def release(obj):
    getattr(flat, "delete_" + type(obj).__name__)(obj)


# Calls that move or free the particles of bunch `b` (tmp_path for files).
BUNCH_CALLS = {
    "append a bunch": lambda b, tmp: b.append(numbered(type(b), 1000)),
    "append itself": lambda b, tmp: b.append(b),
    "append a matrix": lambda b, tmp: b.append(phase_space(1000, 8)),
    "resize": lambda b, tmp: b.resize(1000),
    "clear": lambda b, tmp: b.clear(),
    "set_phase_space": lambda b, tmp: b.set_phase_space(phase_space(1000)),
    "load": lambda b, tmp: b.load(saved(numbered(type(b), 1000), tmp)),
    "release": lambda b, tmp: release(b),
}

# Calls that move or free the bunches of train `beam` (made from bunches of class `cls`).
TRAIN_CALLS = {
    "append a bunch": lambda beam, cls, tmp: beam.append(numbered(cls, 3)),
    "append a spaced bunch": lambda beam, cls, tmp: beam.append(numbered(cls, 3), 1.0),
    "append copies": lambda beam, cls, tmp: beam.append(4, numbered(cls, 3), 1.0),
    "append its own bunch": lambda beam, cls, tmp: beam.append(beam[0]),
    "append copies of its own bunch": lambda beam, cls, tmp: beam.append(4, beam[1], 1.0),
    "load": lambda beam, cls, tmp: beam.load(saved(type(beam)(4, numbered(cls, 3), 1.0), tmp)),
    "release": lambda beam, cls, tmp: release(beam),
}


@pytest.mark.parametrize("call", BUNCH_CALLS.values(), ids=BUNCH_CALLS.keys())
@pytest.mark.parametrize("cls", BUNCHES)
def test_particle_views_keep_their_values_through_a_call_that_moves_the_particles(cls, call, tmp_path):
    b = numbered(cls, 4)
    views = [b[0], b.get_particle(1), list(b)[2]]
    call(b, tmp_path)
    assert [v.N for v in views] == [1.0, 2.0, 3.0]
    for v in views:
        assert v.thisown and not hasattr(v, "_owner")
        v.N = -1.0
    if b.thisown:
        assert all(p.N != -1.0 for p in b), "a detached view no longer writes into the bunch"


@pytest.mark.parametrize("call", TRAIN_CALLS.values(), ids=TRAIN_CALLS.keys())
@pytest.mark.parametrize("train, cls", TRAINS)
def test_bunch_and_particle_views_keep_their_values_through_a_call_that_moves_the_bunches(
        train, cls, call, tmp_path):
    beam = train(2, numbered(cls, 3), 1.0)
    bunch = beam[0]
    inner = bunch[1]             # a view of a view
    aliased = beam[0][2]         # through another view of the same bunch
    listed = [b for b in beam][1]
    call(beam, cls, tmp_path)
    for v in (bunch, listed):
        assert v.thisown and not hasattr(v, "_owner")
        assert [p.N for p in v] == [1.0, 2.0, 3.0]
    for p, n in ((inner, 2.0), (aliased, 3.0)):
        assert p.thisown and not hasattr(p, "_owner") and p.N == n
    bunch[0].N = inner.N = -1.0
    bunch.append(numbered(cls, 100))
    if beam.thisown:
        assert all(p.N != -1.0 for b in beam for p in b), "detached views no longer write into the train"


@pytest.mark.parametrize("train, cls", TRAINS)
def test_a_bunch_call_through_one_view_detaches_the_particle_views_taken_through_another(train, cls):
    beam = train(numbered(cls, 3))
    p = beam[0][1]
    beam[0].append(numbered(cls, 1000))
    assert p.thisown and p.N == 2.0
    p.N = -1.0
    assert beam[0][1].N == 2.0


def test_assigning_its_own_bunch_detaches_the_views_but_not_the_beam_returned():
    beam = hlv.Beam(3, numbered(hlv.Bunch6d, 2), 1.0)
    bunch, p = beam[2], beam[1][1]
    same = beam.__assign__(beam[1])
    assert bunch.thisown and [q.N for q in bunch] == [1.0, 2.0]
    assert p.thisown and p.N == 2.0
    beam.append(numbered(hlv.Bunch6d, 5))
    assert not same.thisown and same._owner is beam and len(same) == len(beam) == 2


@pytest.mark.parametrize("cls", BUNCHES)
def test_views_alias_their_container_while_nothing_moves_its_storage(cls):
    b = numbered(cls, 5)
    p = b[0]
    b[3].N = 5.0
    b.drift(1.0)
    b.kick(np.zeros((len(b), 3)), 0.5)
    b.set_coasting(2.0)
    p.N = 7.0
    assert [q.N for q in b] == [7.0, 2.0, 3.0, 5.0, 5.0]
    assert not p.thisown and p._owner is b


@pytest.mark.parametrize("train, cls", TRAINS)
def test_bunch_views_alias_their_train_while_nothing_moves_its_storage(train, cls):
    beam = train(2, numbered(cls, 3), 1.0)
    bunch = beam[1]
    bunch.drift(1.0)
    bunch[0].N = 9.0
    beam[1].resize(5)   # moves the particles of that bunch, not the bunches
    assert not bunch.thisown and bunch._owner is beam
    assert len(bunch) == 5 and beam[1][0].N == 9.0


# Takes a view of element 0 of a container (argv: how to make the container, grow it, take
# the view, the field written through the view, and whether garbage collections call
# Python) with a profiler that grows the container as soon as any Python function is
# entered during a call of the binding: there the interpreter could hand the lock to
# another Python thread growing it.  A binding that runs Python code while it holds a
# pointer into the container's storage (a __setattr__ written in Python setting `this` on
# the view, a collection calling finalizers) makes a view into freed storage, unknown to
# the views that follow moves.
VIEW_WHILE_GROWING = r"""
import gc
import sys
import Halvetra as hlv
import _Halvetra as flat

make, grow, take, field, collections_call_python = sys.argv[1:]
container = eval(make)
if collections_call_python == "yes":
    gc.set_threshold(1)
    gc.callbacks.append(lambda phase, info: None)
inside, python_ran = [], []


def profile(frame, event, arg):
    if event == "c_call" and getattr(arg, "__self__", None) is flat:
        inside.append(arg.__name__)
    elif event in ("c_return", "c_exception") and getattr(arg, "__self__", None) is flat:
        inside.pop()
    elif event == "call" and inside and not python_ran:
        python_ran.append("%s in %s" % (frame.f_code.co_name, inside[-1]))
        exec(grow)


sys.setprofile(profile)
view = eval(take)
sys.setprofile(None)
setattr(view, field, 7.0)
assert getattr(container[0], field) == 7.0, "the view looks elsewhere; Python ran: %s" % python_ran
print("ok")
"""

VIEWS = {
    "particle of a bunch": ("hlv.Bunch6d(3)", "container.append(hlv.Bunch6d(5000))", "N"),
    "particle of a bunch at a time": ("hlv.Bunch6dT(3)", "container.append(hlv.Bunch6dT(5000))", "N"),
    "bunch of a beam": ("hlv.Beam(hlv.Bunch6d(3))",
                        "for _ in range(100): container.append(hlv.Bunch6d(3), 1.0)", "S"),
    "bunch of a beam at a time": ("hlv.BeamT(hlv.Bunch6dT(3))",
                                  "for _ in range(100): container.append(hlv.Bunch6dT(3), 1.0)", "t"),
}


@pytest.mark.parametrize("collections_call_python", ["no", "yes"])
@pytest.mark.parametrize("take", ["container[0]", "next(iter(container))"])
@pytest.mark.parametrize("make, grow, field", VIEWS.values(), ids=VIEWS.keys())
def test_a_view_is_made_without_running_python_code_that_could_grow_its_container(
        make, grow, field, take, collections_call_python):
    run = subprocess.run([sys.executable, "-c", VIEW_WHILE_GROWING, make, grow, take, field,
                          collections_call_python],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("ok")
