"""Run under ThreadSanitizer (scripts/run_tsan.sh runs it after the thread stress script):
threads that track volumes sharing elements and a lattice laid by reference, while others
edit the volumes' options and the lattice.  Every refusal is expected; a race is a report
of the sanitizer.  Arguments: seconds and threads."""
import sys
import threading
import time

import numpy as np

import Halvetra as hlv

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
nthreads = int(sys.argv[2]) if len(sys.argv) > 2 else 4

shared = hlv.Drift(0.2)
line = hlv.Lattice()
line.append(hlv.Drift(0.2))
volumes = []
for k in range(2):
    v = hlv.Volume()
    v.add_ref(line, 0, 0, 0)
    v.add_ref(shared, 0, 0, 0.2)
    v.dt_mm = 5.0
    volumes.append(v)
other_line = hlv.Lattice()
other_line.append_ref(shared)
M = np.zeros((50, 6))
M[:, 5] = 100.0
bunch_t = hlv.Bunch6dT(938.27208816, 1.0, 1.0, M)
bunch_s = hlv.Bunch6d(938.27208816, 1.0, 1.0, M)
end = time.monotonic() + seconds
counts = {"runs": 0, "refused": 0}
lock = threading.Lock()


def count(key):
    with lock:
        counts[key] += 1


def tracker(k):
    while time.monotonic() < end:
        try:
            if k % 3 == 2:
                other_line.track(bunch_s)
            else:
                volumes[k % 2].track(bunch_t)
            count("runs")
        except RuntimeError:
            count("refused")


def editor(k):
    v = volumes[k % 2]
    while time.monotonic() < end:
        for edit in (lambda: setattr(v, "dt_mm", 5.0), lambda: setattr(v, "wp_basename", "w"),
                     lambda: v.t_max_mm, lambda: line.append(hlv.Drift(0.0)) and None):
            try:
                edit()
            except RuntimeError:
                count("refused")


threads = [threading.Thread(target=tracker, args=(k,)) for k in range(nthreads)]
threads += [threading.Thread(target=editor, args=(k,)) for k in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert counts["runs"] > 0
print("ok", counts)
