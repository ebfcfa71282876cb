"""Python threads and the interpreter lock: calls hold it, so threads sharing one bunch,
one beam or the random generator never run inside them at once; runs on two threads keep
what is theirs (the output format, a script's failure or interruption) to themselves; and
the interpreter exits cleanly while a daemon thread tracks."""
import os
import subprocess
import sys

import pytest

import _Halvetra as flat


def test_threads_sharing_a_bunch_a_beam_and_the_random_generator():
    script = os.path.join(os.path.dirname(__file__), "thread_stress_script.py")
    run = subprocess.run([sys.executable, script, "1.5", "4"], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("ok")


def test_calls_hold_the_interpreter_lock_and_only_named_ones_give_it_up():
    assert flat._testing_holds_gil()
    assert not flat._testing_holds_gil_when_released()



def test_a_thread_holding_the_lock_runs_its_loops_beside_a_run_calling_python():
    script = os.path.join(os.path.dirname(__file__), "loop_while_tracking_script.py")
    run = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("ok")


def test_a_bunch_being_tracked_is_never_changed_part_way_by_another_thread():
    script = os.path.join(os.path.dirname(__file__), "change_while_tracking_script.py")
    run = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("ok")


def two_runs(case):
    script = os.path.join(os.path.dirname(__file__), "two_runs_script.py")
    run = subprocess.run([sys.executable, script, case], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout, run.stderr


def test_volume_runs_on_two_threads_leave_the_format_of_standard_output_as_it_was():
    out, _ = two_runs("format")
    assert "info: emission time = 0.299792 mm/c (1 ps)\n" in out


@pytest.mark.skipif(flat.cvar.max_number_of_threads < 2, reason="the volume's loops need two threads")
def test_an_override_interruption_stops_only_its_own_thread_run_with_its_own_exception():
    out, _ = two_runs("interruption")
    assert out.splitlines() == ["main's calls went on", "worker got its own: True", "main S: 1.0"]


def test_an_override_failure_is_reported_by_its_own_thread_call():
    _, err = two_runs("failure")
    main_returned = err.index("main's call returned")
    assert err.count("ValueError: the worker's failure") == 1
    assert main_returned < err.index("ValueError: the worker's failure") < err.index("worker's run returned")


@pytest.mark.parametrize("form", ["wakes", "space_charge", "override"])
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_tracks(form):
    script = os.path.join(os.path.dirname(__file__), "exit_while_tracking_script.py")
    for seed in range(6):
        run = subprocess.run([sys.executable, script, form, str(seed)], capture_output=True, text=True,
                             timeout=120)
        assert (run.returncode, run.stdout) == (0, "exits\n"), f"seed {seed}: {run.stderr}"
