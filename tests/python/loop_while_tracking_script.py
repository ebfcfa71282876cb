"""A Python thread drifting a bunch while another thread tracks a lattice whose field
element is written in Python: the drifting thread holds the interpreter lock, which the
run's workers need for every field value (run by test_threads.py under a time-out)."""
import threading

import numpy as np

import Halvetra as hlv


class UniformB(hlv.UserField):
    def get_field(self, x, y, z, t):
        return (0.0, 0.0, 0.0), (0.0, 0.01, 0.0)


lattice = hlv.Lattice()
lattice.append(UniformB(1.0))
M = np.zeros((200, 6))
M[:, 5] = 100.0
bunch = hlv.Bunch6d(0.511, 1.0, -1.0, M)
done = []
runner = threading.Thread(target=lambda: done.append(lattice.track(bunch)))
runner.start()
other = hlv.Bunch6d(0.511, 1.0, -1.0, np.tile(M, (2000, 1)))
drifts = 0
while runner.is_alive():
    other.drift(0.1)
    drifts += 1
runner.join()
alone = lattice.track(bunch)
assert np.array_equal(done[0].get_phase_space(), alone.get_phase_space())
assert abs(other.get_S() - 0.1 * drifts) <= 1e-9 * max(drifts, 1)
print("ok", drifts)
