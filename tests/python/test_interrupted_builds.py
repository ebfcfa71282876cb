"""Long computations that hold the interpreter (field tables, the potentials of a static
map, a frozen space-charge field, a direct-sum kick, the wakes of a long train, the tables
of beam loading) stop on Ctrl-C within a fraction of a second and leave the element as it
was."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def interrupt(form, after, timeout):
    """Runs the script's `form`, sends SIGINT `after` seconds past its "ready" and waits at
    most `timeout` seconds for it to end.  Returns the seconds from the signal to its
    "KeyboardInterrupt" (None without one), its lines of output, its errors and its exit
    status."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "interrupt_build_script.py"), form], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines, ready = [], threading.Event()

    def read():
        for line in child.stdout:
            lines.append((time.monotonic(), line.rstrip("\n")))
            ready.set()

    reader = threading.Thread(target=read)
    reader.start()
    try:
        assert ready.wait(120), "the script never became ready"
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the computation was not interrupted")
    finally:
        child.kill()
        child.wait()
        reader.join()
    answered = [t for t, line in lines if line == "KeyboardInterrupt"]
    latency = answered[0] - sent if answered else None
    return latency, [line for _, line in lines], child.stderr.read(), child.returncode


@pytest.mark.parametrize("form", ["pillbox", "static map", "frozen field", "direct sum", "wake train",
                                  "travelling-wave loading", "standing-wave loading"])
def test_ctrl_c_stops_a_long_computation_and_leaves_the_element_as_it_was(form):
    # The computation takes forty seconds or more; interrupted, the script ends at once.
    # The train's wakes are signalled once its run has surely copied the bunches and is
    # inside the kick, which takes minutes.
    _, lines, err, status = interrupt(form, after=2.0 if form == "wake train" else 0.5, timeout=5)
    assert status == 0, err
    assert lines == ["ready", "KeyboardInterrupt", "as it was: True"], err


def test_ctrl_c_stops_a_large_frozen_field_while_its_meshes_are_made():
    # Signalled 0.3 s in, the build is clearing and filling some 2 GB of meshes, which on
    # one thread without a look for Ctrl-C took seconds.  The bound leaves room for a
    # loaded machine; an unloaded one answers in a tenth of it.
    latency, lines, err, status = interrupt("large frozen field", after=0.3, timeout=120)
    print(f"SIGINT to KeyboardInterrupt: {latency} s, load average {os.getloadavg()}")
    assert status == 0, err
    assert lines == ["ready", "KeyboardInterrupt", "as it was: True"], err
    assert latency < 1.5
