"""One thread tracks a bunch that another thread keeps drifting (run by test_threads.py
under a time-out).  The run reads the caller's bunch itself, not a copy, in its first
element's pass: the drifting thread must wait for that read, so every result comes from
the bunch as it was at one moment (all its particles alike here), never from a mix."""
import threading

import numpy as np

import Halvetra as hlv

hlv.cvar.number_of_threads = 4
M = np.zeros((200_000, 6))
M[:, 1] = 1.0
M[:, 5] = 2000.0
bunch = hlv.Bunch6d(938.27208816, 1.0, 1.0, M)
lattice = hlv.Lattice()
lattice.append(hlv.Quadrupole(0.5, 2000.0, 0.8))
lattice.append(hlv.Drift(1.0))
lattice.set_tt_nsteps(0)

stop = threading.Event()
drifts = []


def drift_until_stopped():
    while not stop.is_set():
        bunch.drift(0.01)
        drifts.append(1)


changer = threading.Thread(target=drift_until_stopped)
changer.start()
results = [lattice.track(bunch).get_phase_space("%x %xp %y %yp %t %Pc") for _ in range(20)]
stop.set()
changer.join()
assert drifts, "the bunch was never changed"
for r in results:
    assert (r == r[0]).all(), "a run read a bunch changed part way"
assert len({r[0, 0] for r in results}) > 1, "every run saw the same bunch"
print("ok", len(drifts))
