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
