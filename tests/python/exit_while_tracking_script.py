"""The interpreter exits while a daemon thread tracks (run by test_threads.py):

    python3 exit_while_tracking_script.py wakes|space_charge|override SEED

The daemon thread tracks a short line again and again: through wakes (loops on the thread
pool), through space-charge kicks of the default engine, or through a Python element.  Once
it has begun its runs the main thread waits a time drawn from SEED (0 to 0.3 s) and ends the
script, so the exit meets a run at any point: starting, inside its loops, calling Python,
ending.  The process must end with the script's status, 0."""
import random
import sys
import threading
import time

import numpy as np

import Halvetra as hlv

form, seed = sys.argv[1], int(sys.argv[2])
inside = threading.Event()


class Tells(hlv.UserElement):
    def track(self, bunch):
        inside.set()
        return bunch


drift = hlv.Drift(0.1)
drift.add_collective_effect(hlv.ShortRangeWakefield(0.004, 0.008, 0.0105))
if form == "space_charge":
    drift.set_sc_nsteps(1)
line = hlv.Lattice()
if form == "override":
    line.append(Tells(0.0))
for _ in range(10):
    line.append_ref(drift)
M = np.random.default_rng(1).standard_normal((2000, 6))
M[:, 5] += 1000.0
bunch = hlv.Bunch6d(hlv.electronmass, 1e10, -1.0, M)


def tracks():
    while True:
        line.track(bunch)
        inside.set()


threading.Thread(target=tracks, daemon=True).start()
inside.wait()
time.sleep(random.Random(seed).uniform(0.0, 0.3))
print("exits")
