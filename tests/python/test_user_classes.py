"""Python subclasses of UserElement, UserField, UserEffect and UserVisitor: the library
calls their methods from its tracking loops, on any thread."""
import copy
import gc
import os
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

def test_particles_a_user_element_marks_lost_between_drifts_are_collected():
    class Losing(hlv.UserElement):
        def track(self, bunch):
            bunch[1].S_lost = 0.25   # m from its entrance

    lattice = hlv.Lattice()
    for e in (hlv.Drift(1.0), Losing(0.5), hlv.Drift(1.0)):
        lattice.append(e)
    out = lattice.track(protons(3))
    assert list(x_of(out)) == [0.0, 2.0]
    lost = lattice.get_lost_particles()
    assert lost.shape == (1, 11)
    assert lost[0, 0] == 1.0 and lost[0, 6] == 1.25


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
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):   # its quarantine keeps freed memory
        assert rss_kb() - before < 4000


# --- UserField ---------------------------------------------------------------------------------

class UniformB(hlv.UserField):
    """A vertical magnetic field By [T]."""

    def __init__(self, length, By):
        super().__init__(length)
        self.By = By

    def get_field(self, x, y, z, t):
        return np.zeros(3), np.array([0.0, self.By, 0.0])


def fan(n=40):
    M = np.array([[0.1 * i, 0.05 * i, -0.1 * i, 0.0, 0.0, 100.0 + i] for i in range(n)])
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def tracked_through(element, bunch, threads):
    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = threads
    try:
        lattice = hlv.Lattice()
        lattice.append(element)
        return lattice.track(bunch).get_phase_space("%x %xp %y %yp %t %Pc")
    finally:
        hlv.cvar.number_of_threads = saved


def test_a_user_field_gives_the_same_phase_space_on_1_and_4_threads_and_as_a_constant_field():
    field = UniformB(1.0, 0.1)
    one, four = tracked_through(field, fan(), 1), tracked_through(field, fan(), 4)
    assert np.array_equal(one, four)
    constant = hlv.ConstantField(1.0)
    constant.set_static_Bfield(0.0, 0.1, 0.0)
    assert np.array_equal(one, tracked_through(constant, fan(), 4))
    assert not np.array_equal(one, fan().get_phase_space("%x %xp %y %yp %t %Pc"))


def test_a_user_field_keeps_its_own_length_and_set_length_changes_it():
    field = hlv.UserField(1.5)
    assert field.get_length() == 1.5
    field.set_length(2.0)
    assert field.get_length() == 2.0
    clone = field.clone()
    assert type(clone) is hlv.UserField and clone.get_length() == 2.0


def test_a_plain_user_field_has_no_field():
    E, B = hlv.UserField(1.0).get_field(1.0, 2.0, 3.0, 4.0)
    assert E.shape == (3,) and B.shape == (3,) and not E.any() and not B.any()


@pytest.mark.parametrize("result", [
    (np.zeros(3), np.array([0.0, 0.1, 0.0])),
    [[0, 0, 0], [0, 0.1, 0]],
    ((0, 0, 0), (0.0, 0.1, 0.0)),
])
def test_a_field_may_come_as_arrays_lists_or_tuples(result):
    class Field(hlv.UserField):
        def get_field(self, x, y, z, t):
            return result

    assert np.array_equal(tracked_through(Field(1.0), fan(), 2), tracked_through(UniformB(1.0, 0.1), fan(), 2))


@pytest.mark.parametrize("result, message", [
    (np.zeros(6), "error: Return value must be a tuple (Numpy array, Numpy array).\n"),
    ((np.zeros(2), np.zeros(2)), "error: Both field vectors must contain exactly 3 elements.\n"),
    ((np.zeros((3, 1)), np.zeros(3)), "error: "),
])
def test_a_field_of_the_wrong_shape_is_reported_and_counts_as_zero(result, message, capfd):
    class Field(hlv.UserField):
        def get_field(self, x, y, z, t):
            return result

    out = tracked_through(Field(1.0), fan(3), 1)
    err = capfd.readouterr().err
    assert err.startswith(message) and "Traceback" not in err
    assert np.array_equal(out, tracked_through(hlv.UserField(1.0), fan(3), 1))


def test_a_field_that_raises_prints_the_traceback_returns_the_partial_beam_and_the_next_run_works(capfd):
    class Broken(hlv.UserField):
        def get_field(self, x, y, z, t):
            raise ValueError("no field here")

    lattice = hlv.Lattice()
    lattice.append(UniformB(1.0, 0.1))
    lattice.append(Broken(1.0))
    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = 4
    try:
        out = lattice.track(fan())
    finally:
        hlv.cvar.number_of_threads = saved
    err = capfd.readouterr().err
    assert err.startswith(INTERRUPTED)
    assert err.count("Traceback (most recent call last)") == 1 and "ValueError: no field here" in err
    assert np.array_equal(out.get_phase_space("%x %xp %y %yp %t %Pc"), tracked_through(UniformB(1.0, 0.1), fan(), 1))
    assert np.array_equal(tracked_through(UniformB(1.0, 0.1), fan(), 4), tracked_through(UniformB(1.0, 0.1), fan(), 1))
    assert capfd.readouterr().err == ""


def test_a_field_may_call_the_library_from_inside_a_run():
    """A library call inside get_field runs its parallel loops inline (no deadlock)."""
    class Probing(hlv.UserField):
        def get_field(self, x, y, z, t):
            probe = hlv.Bunch6d(PROTON, 1.0, 1.0, np.tile([x, 0, y, 0, 0, 100.0], (64, 1)))
            assert probe.get_phase_space("%x").shape == (64, 1)
            return np.zeros(3), np.array([0.0, 0.1, 0.0])

    assert np.array_equal(tracked_through(Probing(1.0), fan(), 4), tracked_through(UniformB(1.0, 0.1), fan(), 1))


# --- UserEffect --------------------------------------------------------------------------------

def with_effect(effect, length=1.0):
    element = hlv._TestingElement(length)
    element.set_cfx_nsteps(1)
    element.add_collective_effect(effect)
    lattice = hlv.Lattice()
    lattice.append(element)
    return lattice


class Push(hlv.UserEffect):
    """A force along x on every particle handed over, and new particles when asked."""

    def __init__(self, result=None):
        super().__init__()
        self.result = result
        self.sizes = []

    def compute_force(self, bunch, S_mm, dS_mm):
        self.sizes.append(bunch.size())
        if self.result is not None:
            return self.result(bunch)
        return np.tile([1.0, 0.0, 0.0], (bunch.size(), 1))


def test_a_user_effect_pushes_the_particles_it_is_given():
    effect = Push()
    pushed = with_effect(effect).track(protons(3))
    assert effect.sizes and set(effect.sizes) == {3}
    assert (pushed.get_phase_space("%xp")[:, 0] != 0.0).all()


def test_a_user_effect_may_add_particles():
    new = protons(2)
    kept = new[1]
    effect = Push(lambda bunch: (np.zeros((bunch.size(), 3)), new))
    out = with_effect(effect).track(protons(3))
    assert out.size() == 5 and new.size() == 0
    assert kept.x == 1.0                            # a copy taken before the particles moved


@pytest.mark.parametrize("result, message", [
    (lambda b: np.ones((b.size(), 2)), "The force matrix must have exactly 3 columns."),
    (lambda b: [1.0, 2.0, 3.0], "Expected a tuple of (NumPy array, Bunch6d)"),
    (lambda b: (np.zeros((b.size(), 3)), None), "Second element of the tuple must be a Bunch6d."),
    (lambda b: np.ones((b.size() - 1, 3)), None),
])
def test_a_user_effect_result_that_cannot_be_used_is_reported_and_gives_no_force(result, message, capfd):
    out = with_effect(Push(result)).track(protons(3))
    err = capfd.readouterr().err
    if message:
        assert err.startswith("error: " + message + "\n")
    if "Second element" not in (message or ""):
        assert "error: in UserEffect() the returned force must be a 3-column matrix with as many rows as " \
               "particles in the bunch\n" in err
    assert not out.get_phase_space("%xp").any()


def test_a_plain_user_effect_cannot_be_made_and_a_subclass_without_compute_force_says_so(capfd):
    with pytest.raises(RuntimeError, match="accessing abstract class or protected constructor"):
        hlv.UserEffect()

    class Silent(hlv.UserEffect):
        pass

    out = with_effect(Silent()).track(protons(2))
    assert capfd.readouterr().err.startswith(
        "error: compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass\n")
    assert not out.get_phase_space("%xp").any()


def test_the_attached_effect_is_the_scripts_own_object():
    effect = Push()
    element = hlv._TestingElement(1.0)
    element.add_collective_effect(effect)
    (stored,) = element.get_collective_effects()
    assert stored is effect


# --- UserVisitor -------------------------------------------------------------------------------

class Names(hlv.UserVisitor):
    def __init__(self):
        super().__init__()
        self.names = []

    def visit(self, element):
        self.names.append(type(element).__name__)


def test_a_user_visitor_collects_the_class_names_of_a_lattice():
    lattice = hlv.Lattice()
    lattice.append(hlv.Drift(1.0))
    lattice.append(hlv.Quadrupole(0.4, 1000.0, 1.5))
    visitor = Names()
    lattice.accept(visitor)
    assert visitor.names == ["Lattice", "Drift", "Quadrupole"]
    lattice.append(hlv.Corrector(0.2, 1.0, -0.5))
    lattice.append(Shift(1.0))
    visitor = Names()
    lattice.accept(visitor)
    assert visitor.names == ["Lattice", "Drift", "Quadrupole", "Corrector", "Shift"]


def test_a_user_visitor_without_visit_says_it_must_be_overridden(capfd):
    class Silent(hlv.UserVisitor):
        pass

    lattice = hlv.Lattice()
    lattice.append(hlv._TestingElement(1.0))
    lattice.accept(Silent())
    assert capfd.readouterr().err == "error: UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n"


def test_a_visit_that_raises_ends_the_walk_with_its_exception():
    class Raising(hlv.UserVisitor):
        def __init__(self):
            super().__init__()
            self.seen = 0

        def visit(self, element):
            self.seen += 1
            if self.seen == 2:
                raise ValueError("enough")

    lattice = hlv.Lattice()
    for _ in range(3):
        lattice.append(hlv._TestingElement(1.0))
    visitor = Raising()
    with pytest.raises(ValueError, match="enough"):
        lattice.accept(visitor)
    assert visitor.seen == 2


def test_a_user_field_sampled_over_arrays_answers_with_several_threads_set():
    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = 4
    try:
        points = np.linspace(0, 1, 1000), np.zeros(1), np.zeros(1), np.zeros(1)
        E, B = hlv.Element.get_field(UniformB(1.0, 0.25), *points)
        assert B.shape == (1000, 3) and (B[:, 1] == 0.25).all() and not E.any()
    finally:
        hlv.cvar.number_of_threads = saved


def test_a_user_field_answers_with_several_threads_set_while_a_view_is_autophased():
    lattice = hlv.Lattice()
    field = UniformB(1.0, 0.1)
    lattice.append_ref(field)
    view = hlv.Lattice_view(lattice, field, field)
    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = 4
    try:
        Pc = view.autophase(fan(200))
    finally:
        hlv.cvar.number_of_threads = saved
    assert Pc == 100.0                              # a magnetic field keeps |P|


def test_the_time_form_of_a_user_effect_reaches_compute_force_with_two_arguments():
    class Timed(hlv.UserEffect):
        def compute_force(self, *args):
            self.args = args
            return np.full((args[0].size(), 3), 2.0)

    effect = Timed()
    bunch = hlv.Bunch6dT(3)
    forces, added = hlv.CollectiveEffect.compute_force(effect, bunch, 5.0)
    assert type(effect.args[0]) is hlv.Bunch6dT and effect.args[1] == 5.0
    assert forces.shape == (3, 3) and (forces == 2.0).all() and added.size() == 0


# --- copies ------------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [lambda: Shift(1.0), lambda: UniformB(1.0, 0.1), lambda: Push(), lambda: Names()],
                         ids=["UserElement", "UserField", "UserEffect", "UserVisitor"])
def test_a_script_object_is_not_copied_shallow_as_it_is_not_deep(make):
    """A shallow copy would share the first object's director, which calls back into the
    first object even after that one is gone."""
    original = make()
    with pytest.raises(TypeError) as deep:
        copy.deepcopy(original)
    with pytest.raises(TypeError) as shallow:
        copy.copy(original)
    assert str(shallow.value) == str(deep.value) == "cannot pickle 'SwigPyObject' object"
