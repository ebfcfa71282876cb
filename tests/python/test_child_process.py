"""The helpers that run a child and read its output keep every line it writes, also those
that come in the same write as the first line the parent waits for (a parent that read
that line through the pipe's buffered reader and the rest with communicate() lost them,
and a test failed by chance when the child wrote quickly)."""
import pytest

from interrupt_script import signalled_child
from test_volume_hostile import isolated

# Both lines in one write, before the parent can have read the first; the signal, sent once
# the parent has read it, always finds the child inside its try, or ignored.
WAITS_FOR_CTRL_C = """
import sys, time
try:
    sys.stdout.write("ready\\nfirst\\n")
    sys.stdout.flush()
    time.sleep(60)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""

ENDS_AT_ONCE = """
signal.signal(signal.SIGINT, signal.SIG_IGN)
sys.stdout.write("started\\nreturned\\n")
sys.stdout.flush()
"""


def after_sigint():
    code, lines, err = signalled_child(["-c", WAITS_FOR_CTRL_C], after=0.1, timeout=30)
    assert code == 0, err
    return lines


def after_start():
    code, out, err = isolated(ENDS_AT_ONCE, timeout=30, interrupt_after=3)
    assert code == 0, err
    return out.splitlines()


@pytest.mark.parametrize("run, lines", [
    (after_sigint, ["first", "KeyboardInterrupt"]),
    (after_start, ["started", "returned"]),
])
def test_no_line_of_a_child_is_lost_to_the_wait_for_its_first(run, lines):
    assert run() == lines
