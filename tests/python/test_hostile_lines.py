"""Beam lines used carelessly or with hostile values: what used to crash, hang or give
numbers that look right but are not.  Cases that crashed or hung run in a subprocess
under a time-out."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816

PRELUDE = """
import numpy as np
import Halvetra as hlv
def protons(n=3):
    M = np.zeros((n, 6)); M[:, 5] = 1000.0
    return hlv.Bunch6d(938.27208816, 1.0, 1.0, M)
"""


def isolated(code, timeout=30):
    """Runs `code` in a fresh interpreter; its standard output and error."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("did not end within %d s" % timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


def protons(n=3):
    M = np.zeros((n, 6))
    M[:, 5] = 1000.0
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


@pytest.mark.parametrize("edit", [
    "line.append(hlv.Drift(1.0))",
    "element.remove()",
    "line.__assign__(other)",
    "element.remove() if element.get_name() == 'inner' else None",
])
def test_a_visitor_editing_the_lattice_it_walks_is_refused(edit):
    out, err = isolated("""
        line, inner, other = hlv.Lattice(), hlv.Lattice(), hlv.Lattice()
        for L in (1.0, 2.0):
            line.append(hlv.Drift(L))
        inner.append(hlv.Drift(3.0))
        inner.set_name("inner")
        line.append_ref(inner)
        other.append(hlv.Drift(9.0))
        class Editor(hlv.UserVisitor):
            def visit(self, element):
                %s
        line.accept(Editor())
        print(line.size(), inner.size(), line.get_length())
    """ % edit)
    assert out.split() == ["3", "1", "6.0"]
    assert "the lattice is being tracked or changed by another call" in err


def test_lattices_nest_no_deeper_than_the_walks_can_take():
    out, err = isolated("""
        top = hlv.Lattice()
        top.append(hlv.Drift(1.0))
        for _ in range(40000):        # wrapping: each new lattice holds the one before
            outer = hlv.Lattice()
            outer.append_ref(top)
            if outer.size() == 1:
                top = outer
        bottom = hlv.Lattice()
        root = bottom
        for _ in range(40000):        # growing downwards: the innermost takes a new one
            inner = hlv.Lattice()
            bottom.append_ref(inner)
            if bottom.size() == 1:
                bottom = inner
        print(top.get_length(), top.track(protons()).get_S(), len(top.get_lattices()))
        print(len(root.get_lattices()))
    """)
    depth = hlv.Lattice.max_nesting_depth
    assert out.split() == ["1.0", "1.0", str(depth - 1), str(depth - 1)]
    assert "lattices cannot be nested more than %d deep" % depth in err


def test_a_lattice_still_refuses_to_contain_itself_through_any_of_its_holders():
    a, b, c = hlv.Lattice(), hlv.Lattice(), hlv.Lattice()
    a.append_ref(b)
    c.append_ref(b)   # b's last parent is c
    b.append_ref(a)   # a holds b: a cycle through the first holder
    b.append_ref(c)
    assert b.size() == 0


def test_a_transport_table_count_below_minus_one_is_refused():
    out, err = isolated("""
        line = hlv.Lattice()
        line.append(hlv.Drift(1.0))
        line.set_tt_nsteps(-2**31)
        print(line.get_tt_nsteps(), line[0].get_tt_nsteps(), line.track(protons()).get_S())
    """)
    assert out.split() == ["-1", "0", "1.0"]
    assert "Lattice::set_tt_nsteps() requires a number of steps >= -1" in err


INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize("make", [
    lambda: hlv.Drift(-INF),
    lambda: hlv.Drift(NAN),
    lambda: hlv.Quadrupole(INF, 1.0),
    lambda: hlv.SBend(NAN, 0.1, 1000.0),
    lambda: hlv.Solenoid(INF, 1.0, 0.01),
])
def test_a_length_that_describes_no_element_is_refused_when_made(make):
    with pytest.raises(RuntimeError, match="cannot describe an element"):
        make()


def test_non_finite_lengths_and_offsets_are_refused_where_they_are_set(capfd):
    line = hlv.Lattice()
    line.append(hlv.Drift(1.0), 0, 0, 0, NAN, 0, 0)
    line.append(hlv.Drift(1.0), INF, 0, 0)

    class Endless(hlv.UserElement):
        def get_length(self):
            return INF

    line.append_ref(Endless())
    assert line.size() == 0
    drift = hlv.Drift(1.0)
    line.append_ref(drift)
    drift.set_offsets(0, 0, 0, NAN)
    drift.set_length(-INF)
    line.set_elements_offsets(np.array([[0, 0, NAN, 1, 0, 0, 0]]))
    assert np.array_equal(line.get_elements_offsets(), [[0, 0, 0, 1, 0, 0, 0]])
    assert drift.get_length() == 1.0
    out = line.track(protons())
    assert np.all(np.isfinite(out.get_phase_space("%x %xp %y %yp"))) and out.get_S() == 1.0
    err = capfd.readouterr().err
    for what in ("Lattice", "Element::set_offsets()", "Lattice::set_elements_offsets()"):
        assert what + ": the offsets and angles of a placement must be finite" in err
    assert "Lattice: an element placed requires a finite length, got inf" in err
    assert "GenericField::set_length() requires a finite length, got -inf" in err


def test_solenoid_radii_that_describe_no_winding_are_refused_without_hanging():
    out, err = isolated("""
        for R in (-1e10, float("nan")):
            try:
                hlv.Solenoid(1.0, 1.0, R)
                print("accepted")
            except RuntimeError as e:
                print("refused")
        s = hlv.Solenoid(1.0, 1.0, 0.01)
        s.set_R(-1e10)
        print(s.get_inner_R())
    """)
    assert out.split() == ["refused", "refused", "0.01"]
    assert "Solenoid::set_R() requires finite radii >= 0" in err


def test_tolerances_that_allow_no_error_at_all_are_refused(capfd):
    field = hlv.ConstantField(1.0)
    field.set_odeint_epsabs(0.0)
    field.set_odeint_epsrel(-1.0)
    field.set_odeint_epsabs(NAN)
    assert (field.get_odeint_epsabs(), field.get_odeint_epsrel()) == (0.001, 0.0)
    assert "the tolerances must be >= 0 and not both 0" in capfd.readouterr().err
    field.set_odeint_epsrel(1e-6)
    field.set_odeint_epsabs(0.0)   # one of them is enough
    assert (field.get_odeint_epsabs(), field.get_odeint_epsrel()) == (0.0, 1e-6)


@pytest.mark.parametrize("setup", [
    "field.set_static_Bfield(0, 0.3, 1e19)",
    "field.set_static_Bfield(0, 0.01, 0); field.set_nsteps(2**31 - 1)",
    "field.set_static_Bfield(0, 0.01, 0); field.set_nsteps(2**31 - 1); field.set_odeint_algorithm('leapfrog')",
])
def test_field_integration_gives_up_on_a_particle_after_a_bounded_amount_of_work(setup):
    out, err = isolated("""
        field = hlv.ConstantField(1.0)
        %s
        line = hlv.Lattice()
        line.append(field)
        M = np.zeros((1, 6)); M[0, 0] = 1.0; M[0, 5] = 1000.0
        line.track(hlv.Bunch6d(938.27208816, 1.0, 1.0, M))
        print(line.get_lost_particles().shape[0])
    """ % setup)
    assert out.split() == ["1"]
    assert "needed more than 1000000 integration steps" in err


def test_an_endless_twiss_table_is_refused_without_filling_the_memory():
    out, err = isolated("""
        line = hlv.TransferLine("/dev/zero", 1000.0)
        print(line.get_length())
    """, timeout=10)
    assert out.split() == ["0.0"]
    assert "has a line longer than" in err


def test_a_python_field_runs_on_one_thread_whatever_the_thread_count():
    import threading

    class Recording(hlv.UserField):
        def __init__(self):
            super().__init__(1.0)
            self.threads = set()

        def get_field(self, x, y, z, t):
            self.threads.add(threading.get_ident())
            return np.zeros(3), np.array([0.0, 0.1, 0.0])

    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = 4
    try:
        field = Recording()
        line = hlv.Lattice()
        line.append_ref(field)
        line.track(protons(4000))
        hlv.Element.get_field(field, np.linspace(0, 1, 4000), np.zeros(1), np.zeros(1), np.zeros(1))
    finally:
        hlv.cvar.number_of_threads = saved
    assert len(field.threads) == 1
