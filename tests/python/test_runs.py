"""Runs that cannot go on: refused when another thread holds the lattice or one of its
elements, interrupted by Ctrl-C.  Either way the caller gets an exception, never a beam
that looks like a result."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat
from gate import Gate
from interrupt_script import capped_child_env, child_output

PROTON = 938.27208816
HERE = os.path.dirname(os.path.abspath(__file__))


def protons(n=3):
    M = np.zeros((n, 6))
    M[:, 5] = 1000.0
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def while_held(lattice, action):
    """Runs `action` while another thread's run of `lattice` waits at its gate."""
    gate = Gate()
    lattice.append_ref(gate)
    results = []
    runner = threading.Thread(target=lambda: results.append(lattice.track(protons())))
    runner.start()
    try:
        assert gate.entered.wait(30)
        action()
    finally:
        gate.open.set()
        runner.join(30)
    assert len(results) == 1


def test_a_second_run_of_a_lattice_another_thread_tracks_raises():
    lattice = hlv.Lattice()
    lattice.append(hlv.Drift(1.0))

    def second_run():
        with pytest.raises(RuntimeError, match=r"Lattice::track\(\): the lattice is being tracked"):
            lattice.track(protons())
        with pytest.raises(RuntimeError, match=r"Lattice::btrack\(\): the lattice is being tracked"):
            lattice.btrack(protons())

    while_held(lattice, second_run)


def test_a_run_reaching_an_element_another_thread_tracks_raises_before_tracking():
    shared = hlv.Drift(1.0)
    first, second = hlv.Lattice(), hlv.Lattice()
    first.append_ref(shared)
    second.append(hlv.Drift(2.0))
    second.append_ref(shared)

    def other_line():
        for run in (second.track, second.get_response_matrix):
            with pytest.raises(RuntimeError, match="an element of the lattice is being tracked by another thread"):
                run(protons())

    while_held(first, other_line)
    assert second.track(protons()).get_S() == pytest.approx(3.0)   # free again


def test_an_element_in_two_lattices_is_guarded_while_either_is_tracked():
    quad = hlv.Quadrupole(1.0, 2.0)
    first, second = hlv.Lattice(), hlv.Lattice()
    first.append_ref(quad)
    second.append_ref(quad)   # its last parent, not tracked

    def setter():
        with pytest.raises(RuntimeError, match="another thread is tracking"):
            quad.set_strength(5.0)

    while_held(first, setter)
    assert quad.get_strength() == 2.0


def test_a_failure_inside_a_run_keeps_its_text(capfd):
    lattice = hlv.Lattice()
    lattice.append(hlv.Drift(1.0))
    lattice.append(flat._testing_failing_element())
    out = lattice.track(protons())
    err = capfd.readouterr().err
    assert "cannot create std::vector larger than max_size()" in err
    assert "tracking is interrupted" in err
    assert out.get_S() == pytest.approx(1.0)   # an ordinary failure: the beam tracked so far


@pytest.mark.parametrize("form, expected", [
    ("track", []),
    ("btrack", []),
    ("steps", []),
    ("effect steps", []),
    ("override", []),
    ("response", ["correctors restored: True"]),
])
def test_ctrl_c_interrupts_a_long_run_and_leaves_the_lattice_usable(form, expected):
    env = capped_child_env()   # the form "effect steps" caps its address space
    try:
        done = subprocess.run([sys.executable, os.path.join(HERE, "interrupt_script.py"), form], env=env,
                              capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the run was not interrupted")
    lines = done.stdout.splitlines()
    assert done.returncode == 0, child_output(done)
    assert lines == ["KeyboardInterrupt"] + expected + ["next run S: 1.0"], child_output(done)
