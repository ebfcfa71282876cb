"""Several Python threads on one bunch, one beam and the global random generator at once
(run by test_threads.py, and on its own under the sanitizer scripts):

    python3 thread_stress_script.py [seconds] [threads]

Each thread takes turns at every kind of work, so that any two kinds meet: growing and
shrinking the bunch and the beam while others drift them, read their statistics and
phase space or hold views into them, and switching and seeding the random generator
while others draw Twiss bunches from it.  Prints "ok" and the drift count at the end;
any exception in a thread fails the run."""
import sys
import threading
import time

import numpy as np

import Halvetra as hlv

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
THREADS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
DRIFT = 0.25   # exact in binary: the sum of the drifts is exact too


def phase_space(n, seed):
    rows = np.random.default_rng(seed).normal(size=(n, 6))
    rows[:, 5] += 100.0   # Pc [MeV/c]
    return rows


bunch = hlv.Bunch6d(1.0, 1e6, 1.0, phase_space(500, 1))
beam = hlv.Beam(3, bunch, 1.0)
twiss = hlv.Bunch6d_twiss()
twiss.emitt_x, twiss.beta_x, twiss.emitt_y, twiss.beta_y = 1.0, 5.0, 1.0, 5.0
drifts = []   # one count per thread: the bunch's S must be their sum at the end
failures = []


def grow_and_shrink(k):
    bunch.append(hlv.Bunch6d(1.0, 1e6, 1.0, phase_space(50, k)))
    if len(bunch) > 2000:
        bunch.resize(300)
    beam.append(hlv.Bunch6d(1.0, 1e6, 1.0, phase_space(20, k)), 1.0)
    if len(beam) > 8:
        beam.__assign__(bunch)


def drift_and_read(k, me):
    bunch.drift(DRIFT)
    drifts[me] += 1
    bunch.get_info()
    bunch.get_phase_space("%x %xp %t %Pc", "all")
    view = bunch[k % 300]   # the bunch never shrinks below 300 particles
    view.x
    first = beam[0]         # nor the beam below one bunch
    first.get_info()
    list(beam)[-1].drift(0.5)
    first.get_phase_space()


def random_work(k):
    hlv.rng_set(("mt19937", "ranlux24", "knuth_b")[k % 3])
    hlv.rng_set_seed(k)
    hlv.Bunch6d(1.0, 1e6, 1.0, 10.0, twiss, 200)
    hlv.randu(50, 3)
    hlv.Bunch6dT(1.0, 1e6, 1.0, 10.0, hlv.Bunch6dT_twiss(), 100)


def worker(me, deadline):
    try:
        k = me
        while time.monotonic() < deadline:
            (grow_and_shrink, lambda k: drift_and_read(k, me), random_work)[k % 3](k)
            k += 1
    except BaseException as e:   # noqa: B902 - every failure of a thread counts
        failures.append(e)


def main():
    sys.setswitchinterval(1e-5)   # switch threads as often as the interpreter can
    drifts.extend([0] * THREADS)
    deadline = time.monotonic() + SECONDS
    threads = [threading.Thread(target=worker, args=(i, deadline)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    expected_S = DRIFT * sum(drifts)
    if bunch.S != expected_S:
        raise AssertionError("S is %r after drifts summing to %r" % (bunch.S, expected_S))
    print("ok", sum(drifts))


main()
