"""Another Python thread keeps its hands off the elements of a lattice while a run (which
has given up the interpreter lock) may be reading them; the run's own Python overrides may
use them."""
import gc
import sys
import threading

import numpy as np
import pytest

import Halvetra as hlv
from gate import Gate as PlainGate


class Gate(hlv.UserElement):
    """Holds the run inside the lattice until the test opens it."""

    def __init__(self):
        super().__init__(0.0)
        self.entered = threading.Event()
        self.open = threading.Event()
        self.seen_by_the_run = None

    def track(self, bunch):
        self.entered.set()
        self.open.wait(30)
        # The run's own override may read the lattice's elements.
        self.seen_by_the_run = self.neighbour.get_strength()


def test_elements_of_a_lattice_tracked_by_another_thread_are_refused():
    outer, inner = hlv.Lattice(), hlv.Lattice()
    quad = hlv.Quadrupole(1.0, 100.0)
    gate = Gate()
    inner.append_ref(quad)
    outer.append_ref(gate)
    outer.append_ref(inner)
    gate.neighbour = quad
    M = np.zeros((1, 6))
    M[0, 5] = 1000.0
    results = []
    runner = threading.Thread(target=lambda: results.append(outer.track(hlv.Bunch6d(938.272, 1.0, 1.0, M))))
    runner.start()
    try:
        assert gate.entered.wait(30)
        refused = []
        for call in (lambda: quad.set_strength(1.0), quad.get_strength, lambda: inner.set_name("x")):
            try:
                call()
            except RuntimeError as e:
                refused.append(str(e))
        assert len(refused) == 3
        assert "the element belongs to a lattice that another thread is tracking" in refused[0]
    finally:
        gate.open.set()
        runner.join(30)
    assert gate.seen_by_the_run == 100.0
    assert len(results) == 1
    quad.set_strength(5.0)   # the run is over: the element is free again
    assert quad.get_strength() == 5.0


def test_a_proxy_dropped_while_another_thread_tracks_its_element_is_let_go(monkeypatch):
    lattice, gate, quad = hlv.Lattice(), Gate(), hlv.Quadrupole(1.0, 100.0)
    gate.neighbour = quad
    lattice.append_ref(gate)
    lattice.append_ref(quad)
    second_proxy = lattice[1]
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    M = np.zeros((1, 6))
    M[0, 5] = 1000.0
    runner = threading.Thread(target=lambda: lattice.track(hlv.Bunch6d(938.272, 1.0, 1.0, M)))
    runner.start()
    try:
        assert gate.entered.wait(30)
        del second_proxy
        gc.collect()
    finally:
        gate.open.set()
        runner.join(30)
    assert [u.exc_value for u in unraisable] == []


def test_element_methods_of_the_tracked_lattice_itself_are_refused():
    lattice = hlv.Lattice()
    gate = Gate()
    gate.neighbour = hlv.Quadrupole(1.0, 100.0)
    lattice.append_ref(gate)
    M = np.zeros((1, 6))
    M[0, 5] = 1000.0
    runner = threading.Thread(target=lambda: lattice.track(hlv.Bunch6d(938.272, 1.0, 1.0, M)))
    runner.start()
    try:
        assert gate.entered.wait(30)
        # The run reads the lattice's effects and engine at its kicks.
        for call in (lattice.clear_collective_effects, lambda: lattice.set_sc_engine(None)):
            with pytest.raises(RuntimeError, match="the lattice is being tracked by another thread"):
                call()
    finally:
        gate.open.set()
        runner.join(30)
    lattice.set_name("free again")
    assert lattice.get_name() == "free again"


class HeldField(hlv.UserField):
    """A field that holds the evaluation until the test opens it."""

    def __init__(self):
        super().__init__(1.0)
        self.entered = threading.Event()
        self.open = threading.Event()

    def get_field(self, x, y, z, t):
        self.entered.set()
        self.open.wait(30)
        return (np.zeros(3), np.array([0.0, 0.5, 0.0]))


def test_a_lattice_evaluating_its_field_over_points_refuses_edits_from_another_thread():
    lattice, field = hlv.Lattice(), HeldField()
    lattice.append_ref(field)
    points = np.zeros(4), np.zeros(4), np.full(4, 500.0), np.zeros(4)   # mm, mm/c: inside
    fields = []
    runner = threading.Thread(target=lambda: fields.append(lattice.get_field(*points)))
    runner.start()
    try:
        assert field.entered.wait(30)
        lattice.append(hlv.Drift(1.0))   # would reallocate the elements being evaluated
    finally:
        field.open.set()
        runner.join(30)
    assert lattice.size() == 1
    assert np.array_equal(fields[0][1], np.tile([0.0, 0.5, 0.0], (4, 1)))


WAKE = np.array([4.0, 2.0, 1.0, 3.0])


def electrons(n=200):
    """A bunch offset by 0.3 mm, 1 mm/c long: a wake kicks it sideways."""
    rng = np.random.default_rng(1)
    M = np.zeros((n, 6))
    M[:, 0] = 0.3 + 0.01 * rng.standard_normal(n)
    M[:, 4] = rng.standard_normal(n)
    M[:, 5] = 1000.0
    return hlv.Bunch6d(0.51099895, 1e10, -1.0, M)


def gated_wake_line(make_effect, on_the_lattice):
    """A gate, then a drift; the drift or the lattice itself carries the effect.  The line,
    its gate and the effect as stored."""
    lattice, gate, drift = hlv.Lattice(), PlainGate(), hlv.Drift(1.0)
    lattice.append_ref(gate)
    lattice.append_ref(drift)
    holder = lattice if on_the_lattice else drift
    holder.add_collective_effect(make_effect())
    holder.set_cfx_nsteps(2)
    return lattice, gate, holder.get_collective_effects()[0]


@pytest.mark.parametrize("make_effect, call", [
    (lambda: hlv.Wakefield_1d(-WAKE, WAKE, 0.001), lambda w: w.set_nbins(5)),
    (lambda: hlv.Wakefield_1d(-WAKE, WAKE, 0.001), lambda w: hlv.CollectiveEffect.compute_force(w, electrons(), 0, 1)),
    (lambda: hlv.ShortRangeWakefield(0.004, 0.008, 0.0105), lambda w: w.set_nbins(5)),
], ids=["set_nbins", "compute_force", "short-range set_nbins"])
@pytest.mark.parametrize("on_the_lattice", [False, True], ids=["element's effect", "lattice's effect"])
def test_an_effect_whose_element_another_thread_tracks_is_refused_and_the_run_is_undisturbed(
        make_effect, call, on_the_lattice):
    """The run computes with the effect's work buffers: a call from another thread that
    read or resized them under it lost particles or corrupted memory."""
    lattice, gate, stored = gated_wake_line(make_effect, on_the_lattice)
    results = []
    runner = threading.Thread(target=lambda: results.append(lattice.track(electrons())))
    runner.start()
    try:
        assert gate.entered.wait(30)
        with pytest.raises(RuntimeError, match="another thread"):
            call(stored)
    finally:
        gate.open.set()
        runner.join(30)
    undisturbed = gated_wake_line(make_effect, on_the_lattice)
    undisturbed[1].open.set()
    reference = undisturbed[0].track(electrons())
    (out,) = results
    assert out.get_ngood() == reference.get_ngood() == 200
    assert out.get_phase_space("%x %xp %y %yp %t %Pc").tobytes() == \
        reference.get_phase_space("%x %xp %y %yp %t %Pc").tobytes()
    assert out.get_phase_space("%xp").any()   # the wake did act
    call(stored)   # the run is over: the effect is free again
