"""Long computations that hold the interpreter (field tables, the potentials of a static
map, a frozen space-charge field, a direct-sum kick) stop on Ctrl-C within a fraction of
a second and leave the element as it was."""
import os
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("form", ["pillbox", "static map", "frozen field", "direct sum"])
def test_ctrl_c_stops_a_long_computation_and_leaves_the_element_as_it_was(form):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "interrupt_build_script.py"), form], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        # The computation takes forty seconds or more; interrupted, the script ends at once.
        out, err = child.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        pytest.fail("the computation was not interrupted")
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert out.splitlines() == ["KeyboardInterrupt", "as it was: True"], err
