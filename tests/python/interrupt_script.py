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
from child_process import Child

PROTON = 938.27208816
READY_WITHIN = 120   # s: a child that says nothing for so long has hung before its work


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


def capped_child_env():
    """The environment of a child that caps its address space (cap_address_space): this
    process's, with its module path, and malloc keeping one arena for all threads.  glibc
    would give each thread an arena of its own at the thread's first allocation, 64 MB of
    address space whenever the thread first runs: workers of the thread pool started just
    before the cap and scheduled late on a busy machine would take the child's spare, or,
    coming between the look at what it holds and the limit, put the limit below it, so that
    the run failed before it began."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_ARENA_MAX="1")


def child_output(done):
    """A finished child's standard output and error, for the message of a failed assertion."""
    return f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"


def cap_address_space(spare=2 << 30):
    """Leaves the process `spare` bytes of address space beyond what it holds: a run that
    kept an entry per step would fail at once there instead of taking the machine's memory.
    The process must have started with capped_child_env()'s one malloc arena."""
    import resource
    if os.environ.get("MALLOC_ARENA_MAX") != "1":
        raise RuntimeError("cap_address_space needs a process started with MALLOC_ARENA_MAX=1 "
                           "(interrupt_script.capped_child_env): its threads would reserve address "
                           "space after the cap")
    with open("/proc/self/statm") as f:
        held = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (held + spare, resource.getrlimit(resource.RLIMIT_AS)[1]))


def signalled_child(args, after, timeout):
    """Runs `python args...` against this module's path, sends it SIGINT `after` seconds
    after its first line "ready" and returns (returncode, the lines after "ready", stderr);
    None when it has not ended `timeout` s after the signal."""
    with Child(args) as child:
        ready = child.first_line(READY_WITHIN) == "ready\n"
        if ready:
            time.sleep(after)
            child.interrupt()
        code = child.wait(timeout if ready else READY_WITHIN)
    if code is None:
        return None
    return code, "".join(child.out[1:]).splitlines() if ready else [], child.stderr


def lines_after_sigint(args, after, timeout, not_interrupted):
    """signalled_child for a child that must end cleanly within `timeout`: its lines after
    "ready" and its stderr; fails with `not_interrupted` when it has not ended."""
    ended = signalled_child(args, after, timeout)
    assert ended is not None, not_interrupted
    code, lines, err = ended
    assert code == 0, err
    return lines, err

def interrupt_after(seconds):
    threading.Timer(seconds, lambda: os.kill(os.getpid(), signal.SIGINT)).start()


class StartsTheClock(hlv.UserEffect):
    """No force; its first call, once the run is under way, starts the interrupt's clock."""

    def __init__(self):
        super().__init__()
        self.started = False

    def compute_force(self, bunch, *args):
        if not self.started:
            self.started = True
            interrupt_after(0.3)
        return np.zeros((bunch.size(), 3))


class Sleeper(hlv.UserElement):
    """Python code that runs for ever: the interrupt arrives inside the override."""

    def track(self, b):
        while True:
            time.sleep(0.01)


def volume_main(form):
    """A proton at rest in a field-free volume never leaves it: without a time limit a run,
    or the first run of a path-length measurement, goes on until interrupted."""
    v = hlv.Volume()
    v.add(hlv.Drift(1.0), 0, 0, 0)
    v.dt_mm = 1.0
    M = np.zeros((1, 6))
    interrupt_after(0.3)
    try:
        if form == "volume":
            v.track(hlv.Bunch6dT(PROTON, 1.0, 1.0, M))
        else:
            v.get_path_length(hlv.Bunch6d(PROTON, 1.0, 1.0, M))
        print("not interrupted")
        return
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    print("options restored:", (v.dt_mm, v.t_min_mm, v.t_max_mm, v.tt_dt_mm) == (1.0, -np.inf, np.inf, 0.0))
    M[0, 5] = 1000.0
    out = v.track(hlv.Bunch6d(PROTON, 1.0, 1.0, M))
    print("next run S:", out.S)


def main(form):
    if form.startswith("volume"):
        volume_main(form)
        return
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
    elif form == "effect steps":
        line = hlv.Lattice()
        d = hlv.Drift(1.0)
        d.add_collective_effect(StartsTheClock())
        d.set_cfx_nsteps(2**31 - 1)   # a kick on every step
        line.append(d)
        cap_address_space()
    elif form == "response":
        line.append(hlv.Corrector(0.1))
        line.append(hlv.Bpm())
    before = line.get_correctors_strengths() if form == "response" else None
    if form != "effect steps":
        interrupt_after(0.3)
    try:
        if form == "response":
            line.get_response_matrix(bunch())
        elif form == "btrack":
            line.btrack(bunch())
        else:
            line.track(bunch(20 if form.endswith("steps") else 2000))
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
