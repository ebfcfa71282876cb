"""Python subclasses of UserElement, UserField, UserEffect and UserVisitor: the library
calls their methods from its tracking loops, on any thread."""
import gc
import sys
import weakref

import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816
INTERRUPTED = "error: UserElement/UserEffect/UserField/UserVisitor error: tracking is interrupted\n"


def protons(n=1, Pc=1000.0):
    """n protons at rest on the axis, 1 GeV/c, x = 0 .. n-1 mm."""
    M = np.array([[float(i), 0.0, 0.0, 0.0, 0.0, Pc] for i in range(n)])
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def x_of(bunch):
    return bunch.get_phase_space("%x")[:, 0]


class Shift(hlv.UserElement):
    """Adds dx [mm] to every x; btrack takes it away."""

    def __init__(self, length, dx=1.0):
        super().__init__(length)
        self.dx = dx
        self.calls = []

    def _move(self, bunch, dx):
        M = bunch.get_phase_space("%x %xp %y %yp %t %Pc")
        M[:, 0] += dx
        bunch.set_phase_space(M)

    def track(self, bunch):
        self.calls.append(("track", bunch.get_S()))
        self._move(bunch, self.dx)

    def btrack(self, bunch):
        self.calls.append(("btrack", bunch.get_S()))
        self._move(bunch, -self.dx)


class Raising(hlv.UserElement):
    def track(self, bunch):
        raise ValueError("no beam today")


# --- UserElement ---------------------------------------------------------------------------

def test_a_user_element_that_adds_one_mm_gives_x_1_and_S_its_length():
    lattice = hlv.Lattice()
    lattice.append(Shift(0.5))
    out = lattice.track(protons())
    assert x_of(out)[0] == 1.0
    assert out.get_S() == 0.5


def test_every_bunch_of_a_beam_is_tracked_in_order_forward_and_backward():
    e = Shift(0.5)
    lattice = hlv.Lattice()
    lattice.append_ref(e)
    beam = hlv.Beam(3, protons(), 10.0)
    out = lattice.track(beam)
    assert [c[0] for c in e.calls] == ["track"] * 3
    assert [out[i].get_S() for i in range(3)] == [0.5] * 3
    e.calls.clear()
    back = lattice.btrack(out)
    assert [c[0] for c in e.calls] == ["btrack"] * 3
    assert [back[i].get_S() for i in range(3)] == [0.0] * 3
    assert x_of(back[0])[0] == 0.0


def test_a_plain_user_element_says_track_must_be_overridden_and_still_advances_S(capfd):
    lattice = hlv.Lattice()
    lattice.append(hlv.UserElement(2.0))
    out = lattice.track(hlv.Beam(2, protons(), 10.0))
    assert capfd.readouterr().err == "error: track(Bunch6d) must be overridden in UserElement subclass\n"
    assert out[1].get_S() == 2.0 and x_of(out[1])[0] == 0.0


def test_a_base_method_called_from_the_override_runs_the_library_one(capfd):
    class CallsBase(hlv.UserElement):
        def track(self, bunch):
            hlv.UserElement.track(self, bunch)

        def get_length(self):
            return 2 * hlv.UserElement.get_length(self)

    e = CallsBase(1.5)
    hlv.Lattice().track(protons())                  # a run starts the error stream afresh
    e.track(protons())
    assert capfd.readouterr().err == "error: track(Bunch6d) must be overridden in UserElement subclass\n"
    assert e.get_length() == 3.0
    assert hlv.UserElement.get_length(e) == 1.5


def test_width_and_height_a_subclass_leaves_out_are_the_elements_own():
    lattice = hlv.Lattice()
    e = Shift(1.0)
    lattice.append_ref(e)
    lattice.set_width(0.04)
    lattice.set_height(0.02)
    assert (e.get_width(), e.get_height()) == (0.04, 0.02)
    assert (lattice[0].get_width(), lattice[0].get_height()) == (0.04, 0.02)


@pytest.mark.parametrize("value, expected", [(2, 2.0), (2.5, 2.5)])
def test_a_length_override_may_return_an_int_or_a_float(value, expected):
    class Long(hlv.UserElement):
        def get_length(self):
            return value

    lattice = hlv.Lattice()
    lattice.append(Long())
    assert lattice.get_length() == expected


def test_a_length_override_returning_text_raises_the_type_mismatch():
    class Wordy(hlv.UserElement):
        def get_length(self):
            return "long"

    with pytest.raises(TypeError, match="^SWIG director type mismatch in output value of type 'double'"):
        hlv.Lattice().append(Wordy())


def test_an_override_that_raises_reaches_a_direct_call_as_its_own_exception():
    with pytest.raises(ValueError, match="no beam today"):
        Raising(1.0).track(protons())


def test_an_override_that_raises_ends_the_run_with_the_partial_beam_and_a_traceback(capfd):
    lattice = hlv.Lattice()
    lattice.append(Shift(1.0))
    lattice.append(Raising(1.0))
    lattice.append(Shift(1.0))
    out = lattice.track(protons())
    err = capfd.readouterr().err
    assert err.startswith(INTERRUPTED)
    assert "Traceback (most recent call last)" in err and "ValueError: no beam today" in err
    assert x_of(out)[0] == 1.0                      # the first shift only
    assert sys.exc_info() == (None, None, None)
    # Nothing is left pending: the next run works as usual.
    lattice2 = hlv.Lattice()
    lattice2.append(Shift(1.0))
    assert x_of(lattice2.track(protons()))[0] == 1.0
    assert capfd.readouterr().err == ""


def test_a_bunch_kept_after_the_call_is_a_copy_of_what_the_override_saw():
    class Keeps(hlv.UserElement):
        def track(self, bunch):
            self.kept = bunch
            self.particle = bunch[0]

    e = Keeps(1.0)
    lattice = hlv.Lattice()
    lattice.append_ref(e)
    lattice.track(protons(3))
    del lattice
    gc.collect()
    assert list(x_of(e.kept)) == [0.0, 1.0, 2.0]
    assert e.particle.x == 0.0


# --- lifetime --------------------------------------------------------------------------------

def test_copies_in_a_lattice_call_the_same_python_object_and_hold_a_reference_each():
    e = Shift(1.0)
    before = sys.getrefcount(e)
    lattice = hlv.Lattice()
    lattice.append(e)
    lattice.append(e)
    assert sys.getrefcount(e) == before + 2
    assert lattice[0] is e and lattice[1] is e
    lattice.track(protons())
    assert len(e.calls) == 2
    del lattice
    assert sys.getrefcount(e) == before


def test_an_element_stored_by_reference_keeps_its_python_object_alive():
    lattice = hlv.Lattice()
    e = Shift(1.0)
    lattice.append_ref(e)
    alive = weakref.ref(e)
    del e
    gc.collect()
    assert alive() is not None
    assert x_of(lattice.track(protons()))[0] == 1.0
    del lattice
    assert alive() is None


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


def test_creating_and_dropping_directors_and_their_clones_keeps_memory_flat():
    def churn(n):
        dead = []
        for _ in range(n):
            e = Shift(1.0)
            lattice = hlv.Lattice()
            lattice.append(e)
            lattice.append_ref(e)
            dead.append(weakref.ref(e))
        return dead

    churn(2000)
    before = rss_kb()
    dead = churn(10000)
    assert all(r() is None for r in dead)           # no cycle: freed without the collector
    assert rss_kb() - before < 4000
