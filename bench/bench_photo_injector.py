"""Run time of the photo-injector job (examples/photo_injector.py) and where it goes.

The job (cathode emission, gun, solenoid, drift to the screen at 2 m, space charge every
5 mm/c) is tracked on one thread and on all threads.  Printed per thread count: the
tracking time, and its split read from the volume's run timings into
  * space-charge kicks,
  * bookkeeping between cycles (plane crossings, losses, transport-table samples),
  * field evaluation: the run's count of evaluations of the volume's summed field (gun RF
    map, solenoid map, drift) times the cost of one, measured in the same run on the same
    thread count by evaluating the volume's field at 10^6 points spread like the bunch
    over its flight (x, y rms 2 mm, z over the 2 m, t near z),
  * integration: the rest of the particle motion (the adaptive integrator's arithmetic,
    the particles' state in and out; 0 when the field estimate takes the whole motion,
    as it may on many threads with a small bunch);
then the speed-up of all threads over one thread, per stage.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_photo_injector.py [particles]

The default is 10^4 macro-particles (the job's own default, 10^5, takes minutes on one
thread).
"""
import importlib.util
import os
import pathlib
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402

_PATH = pathlib.Path(__file__).resolve().parents[1] / "examples" / "photo_injector.py"
_spec = importlib.util.spec_from_file_location("photo_injector", _PATH)
pi = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pi)

DT_MM = 1.0   # the job's step [mm/c]
STAGES = ("field", "integration", "space_charge", "bookkeeping")


def seconds_per_field_evaluation(volume, points=1000000, repeats=3):
    rng = np.random.default_rng(2)
    x, y = rng.normal(0.0, 2.0, points), rng.normal(0.0, 2.0, points)
    z = rng.uniform(0.0, 1000.0 * pi.SCREEN_Z, points)
    t = z + rng.uniform(0.0, 10.0, points)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        volume.get_field(x, y, z, t)
        best = min(best, time.perf_counter() - start)
    return best / points


def measure(n, threads):
    hlv.cvar.number_of_threads = threads
    _, screen, _, seconds, volume = pi.run(n, dt_mm=DT_MM)
    r = volume.get_run_timings()
    field = min(r.field_evaluations * seconds_per_field_evaluation(volume), r.motion)
    split = {
        "field": field,
        "integration": r.motion - field,
        "space_charge": r.space_charge,
        "bookkeeping": r.bookkeeping + r.collective,
    }
    return seconds, split, (r.steps, r.field_evaluations, r.motion), screen.size()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    saved = hlv.cvar.number_of_threads
    results = {}
    try:
        for threads in sorted({1, hlv.cvar.max_number_of_threads}):
            cpu0 = time.process_time()
            results[threads] = measure(n, threads)
            seconds, split, steps, at_screen = results[threads]
            print("%d particles, %d thread(s): tracking %.2f s (CPU %.1f s), %d steps, %.3g field evaluations,"
                  " %d at the screen; particle motion %.2f s" % (n, threads, seconds, time.process_time() - cpu0,
                                                                steps[0], steps[1], at_screen, steps[2]))
            for stage in STAGES:
                print("  %-13s %8.2f s  %5.1f %%" % (stage, split[stage], 100.0 * split[stage] / seconds))
    finally:
        hlv.cvar.number_of_threads = saved
    if len(results) == 2:
        (s1, split1, _, _), (sN, splitN, _, _) = results[1], results[max(results)]
        print("speed-up of %d threads over one: job %.2f" % (max(results), s1 / sN)
              + "".join(", %s %.2f" % (k, split1[k] / splitN[k]) for k in STAGES if splitN[k] > 0))


if __name__ == "__main__":
    main()
