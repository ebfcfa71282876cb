"""Two Python threads tracking at once, in the order that the case named on the command
line needs (run by test_threads.py in a fresh interpreter):

    python3 two_runs_script.py format|interruption|failure

The threads hand over through events that Python overrides of the runs set and wait for,
so each case meets the same interleaving every time.  Prints what the script saw."""
import sys
import threading
import time

import numpy as np

import Halvetra as hlv

WAIT = 60   # s: an event that has not come by then will not come


def electrons(n=10):
    M = np.zeros((n, 6))
    M[:, 5] = 100.0
    return hlv.Bunch6d(hlv.electronmass, 1e9, -1.0, M)


def events(*names):
    return {name: threading.Event() for name in names}


class Pause(hlv.UserEffect):
    """No force; at its call number `at` it sets the event `tell` and waits for `wait`."""

    def __init__(self, seen, at, tell, wait):
        super().__init__()
        self.seen, self.calls, self.at, self.tell, self.wait = seen, 0, at, tell, wait

    def compute_force(self, bunch, *args):
        self.calls += 1
        if self.calls == self.at:
            self.seen[self.tell].set()
            assert self.seen[self.wait].wait(WAIT)
        return np.zeros((bunch.size(), 3))


def volume_run(effect):
    v = hlv.Volume()
    v.add(hlv.Drift(0.5), 0, 0, 0)
    v.add_collective_effect(effect)
    v.dt_mm, v.cfx_dt_mm, v.verbosity = 10.0, 10.0, 1
    v.track(electrons())


def emission_line():
    """A volume run that writes "info: emission time = ... mm/c (... ps)": two electrons
    created 1 ps apart."""
    rows = np.zeros((2, 11))
    rows[:, 5], rows[:, 6], rows[:, 7], rows[:, 8] = 100.0, hlv.electronmass, -1.0, 1e8
    rows[:, 9], rows[:, 10] = [0.0, hlv.ps], [0, 1]
    bunch = hlv.Bunch6dT(rows)
    bunch.t = 0.0
    v = hlv.Volume()
    v.add(hlv.Drift(0.01), 0, 0, 0)
    v.verbosity, v.cfx_dt_mm = 1, 0.1
    v.track(bunch)


def format_case():
    """Run B starts after run A has written a progress line and ends after A has ended;
    then a third run writes numbers with the stream's format as it was at the start."""
    seen = events("a_wrote", "b_started", "a_ended")
    a = threading.Thread(target=volume_run, args=(Pause(seen, 3, "a_wrote", "b_started"),))
    b = threading.Thread(target=volume_run, args=(Pause(seen, 1, "b_started", "a_ended"),))
    a.start()
    assert seen["a_wrote"].wait(WAIT)
    b.start()
    a.join()
    seen["a_ended"].set()
    b.join()
    emission_line()


def until(condition):
    """Waits for `condition` (a look at state that other threads change), at most WAIT s."""
    deadline = time.monotonic() + WAIT
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.001)
    assert condition()


def interruption_case():
    """A worker tracks a volume through a Python field, which the volume's loops call on
    several threads.  The first call raises KeyboardInterrupt once a call of another
    thread is under way; that call then waits while the main thread makes calls, so the
    worker's interruption is kept all the while.  The main thread tracks once the worker
    has ended."""
    state = {"first": None, "other": False, "raised": None}
    seen, caught = events("main_may_call", "main_called"), {}

    class Field(hlv.UserField):
        def get_field(self, x, y, z, t):
            me = threading.get_ident()
            if state["first"] is None:
                state["first"] = me
                until(lambda: state["other"])
                e = KeyboardInterrupt("the worker's")
                state["raised"] = e   # and raised at once: no other thread runs in between
                raise e
            if me != state["first"] and not state["other"]:
                state["other"] = True
                until(lambda: state["raised"] is not None)
                seen["main_may_call"].set()
                assert seen["main_called"].wait(WAIT)
            return np.zeros(3), np.zeros(3)

    def worker():
        v = hlv.Volume()
        v.add(Field(0.2), 0, 0, 0)
        bunch = electrons(2000)
        try:
            v.track(bunch)
        except KeyboardInterrupt as e:
            caught["worker"] = e

    thread = threading.Thread(target=worker)
    thread.start()
    assert seen["main_may_call"].wait(WAIT)
    try:
        hlv.Lattice().get_length()   # calls that hold the lock: no loop of the worker's is waited for
        print("main's calls went on")
    except KeyboardInterrupt as e:
        print("main interrupted by the worker's:", e is state["raised"])
    seen["main_called"].set()
    thread.join()
    print("worker got its own:", caught.get("worker") is state["raised"])
    line = hlv.Lattice()
    line.append(hlv.Drift(1.0))
    print("main S:", line.track(electrons(1)).get_S())


def failure_case():
    """A worker's override tracks a line of its own whose element fails: that run ends
    there, and its failure waits for the worker's outermost call, while the override goes
    on to wait for a call of the main thread."""
    seen = events("worker_waits", "main_called")

    class Fails(hlv.UserElement):
        def track(self, bunch):
            raise ValueError("the worker's failure")

    class Calls(hlv.UserElement):
        def track(self, bunch):
            inner = hlv.Lattice()
            inner.append(Fails(0.0))
            inner.track(bunch)
            seen["worker_waits"].set()
            assert seen["main_called"].wait(WAIT)
            return bunch

    def worker():
        outer = hlv.Lattice()
        outer.append(Calls(0.0))
        outer.track(electrons())
        print("worker's run returned", file=sys.stderr, flush=True)

    thread = threading.Thread(target=worker)
    thread.start()
    assert seen["worker_waits"].wait(WAIT)
    hlv.Drift(1.0)
    print("main's call returned", file=sys.stderr, flush=True)
    seen["main_called"].set()
    thread.join()


if __name__ == "__main__":
    {"format": format_case, "interruption": interruption_case, "failure": failure_case}[sys.argv[1]]()
