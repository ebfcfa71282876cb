"""Progress lines of tracking runs with verbosity 1: redrawn a few times a second at most,
never "-0.0%", and plain lines (no erase sequence, no carriage return) when standard
output is not a terminal.  Each run is a fresh interpreter whose standard output is a
pipe or a pseudo-terminal."""
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import time

import pytest

LINE_OF_400 = """
import time, numpy as np, Halvetra as hlv
line = hlv.Lattice()
for _ in range(400):
    line.append(hlv.Drift(0.01))
line.verbosity = 1
M = np.zeros((10, 6)); M[:, 5] = 100.0
began = time.monotonic()
line.track(hlv.Bunch6d(hlv.electronmass, 1e9, -1.0, M))
print("elapsed", time.monotonic() - began)
"""

VOLUME_RUN = """
import numpy as np, Halvetra as hlv
v = hlv.Volume()
v.add(hlv.Drift(0.5), 0, 0, 0)
v.dt_mm, v.verbosity = 5.0, 1
M = np.zeros((10, 6)); M[:, 5] = 100.0
v.track(hlv.Bunch6d(hlv.electronmass, 1e9, -1.0, M))
"""


def environment():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("COLUMNS", None)
    return env


def through_a_pipe(script):
    done = subprocess.run([sys.executable, "-c", script], env=environment(), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def on_a_terminal(script):
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))   # 24 x 80
    child = subprocess.Popen([sys.executable, "-c", script], env=environment(), stdout=follower,
                             stderr=subprocess.PIPE)
    os.close(follower)
    out, deadline = b"", time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([leader], [], [], 1.0)
        if not ready:
            if child.poll() is not None:
                break
            continue
        try:
            chunk = os.read(leader, 65536)
        except OSError:   # the terminal closes with the child
            break
        if not chunk:
            break
        out += chunk
    os.close(leader)
    assert child.wait(timeout=30) == 0, child.stderr.read()
    return out.decode()


def test_a_lattice_run_off_a_terminal_prints_a_few_plain_lines():
    out = through_a_pipe(LINE_OF_400)
    assert "\x1b" not in out and "\r" not in out
    bars = [line for line in out.split("\n") if line.startswith("[")]
    assert bars[0].endswith("   0.0%") and bars[-1].endswith("100.0%")
    assert len(bars) <= 2 + float(out.split("elapsed")[1]) / 5
    assert "-0.0%" not in out


def test_a_lattice_run_on_a_terminal_redraws_a_few_times_a_second():
    out = on_a_terminal(LINE_OF_400)
    elapsed = float(out.split("elapsed")[1])
    redraws = out.count("\x1b[2K\r")
    assert 2 <= redraws <= 2 + 5 * elapsed + 1
    assert re.search(r"\] 100\.0%", out) and "-0.0%" not in out


def test_a_volume_run_off_a_terminal_prints_plain_lines():
    out = through_a_pipe(VOLUME_RUN)
    progress = [line for line in out.split("\n") if "in progress, t =" in line]
    assert progress and "\x1b" not in out and "\r" not in out
    assert all(line.startswith("info: tracking in progress, t = ") for line in progress)
