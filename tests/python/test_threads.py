"""Python threads and the interpreter lock: calls hold it, so threads sharing one bunch,
one beam or the random generator never run inside them at once."""
import os
import subprocess
import sys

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
