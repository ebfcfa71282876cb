"""Run by test_runs.py in a subprocess: a long run interrupted by SIGINT, in the form named
on the command line.  Prints what the script saw; the parent bounds the whole by a
time-out, so a run that goes on to its end fails there."""
import os
import signal
import sys
import threading
import time

import numpy as np

import Halvetra as hlv

PROTON = 938.27208816


def long_line():
    """2 x 10^5 quadrupole passes (about a minute for the bunch below), built at once."""
    cell = hlv.Lattice()
    for _ in range(100):
        cell.append(hlv.Quadrupole(0.1, 1.0))
    line = hlv.Lattice()
    for _ in range(2000):
        line.append_ref(cell)
    return line


def bunch(n=2000):
    M = np.zeros((n, 6))
    M[:, 5] = 1000.0
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def interrupt_after(seconds):
    threading.Timer(seconds, lambda: os.kill(os.getpid(), signal.SIGINT)).start()


class Sleeper(hlv.UserElement):
    """Python code that runs for ever: the interrupt arrives inside the override."""

    def track(self, b):
        while True:
            time.sleep(0.01)


def main(form):
    line = long_line()
    if form == "override":
        line = hlv.Lattice()
        line.append(hlv.Drift(1.0))
        line.append_ref(Sleeper(1.0))
    elif form == "steps":
        line = hlv.Lattice()
        q = hlv.Quadrupole(1.0, 1.0)
        q.set_nsteps(2**31 - 1)   # one stretch without events: it goes in pieces
        line.append(q)
    elif form == "response":
        line.append(hlv.Corrector(0.1))
        line.append(hlv.Bpm())
    before = line.get_correctors_strengths() if form == "response" else None
    interrupt_after(0.3)
    try:
        if form == "response":
            line.get_response_matrix(bunch())
        elif form == "btrack":
            line.btrack(bunch())
        else:
            line.track(bunch(20 if form == "steps" else 2000))
        print("not interrupted")
        return
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    if form == "response":
        print("correctors restored:", bool(np.array_equal(line.get_correctors_strengths(), before)))
    # The lattice is free again: edits and runs work.
    line.append(hlv.Drift(0.5))
    short = hlv.Lattice()
    short.append(hlv.Drift(1.0))
    print("next run S:", short.track(bunch(1)).get_S())


if __name__ == "__main__":
    main(sys.argv[1])
