"""Run time and memory of the photo-injector job (examples/photo_injector.py) and where they go.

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
then the speed-up of all threads over one thread, per stage, and a summary line of the
run timings (motion, space charge, bookkeeping).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_photo_injector.py [particles] [options]

    --threads N        only N threads (the job as run: 8)
    --baseline DIR     the same measurement with the module in DIR (another commit's
                       build/python), in a subprocess of the same run; prints the ratio
    --memory           the memory instead: the job run in a subprocess, whose peak resident
                       size (VmHWM) above its size before the bunch was made, and whose
                       resident size after track() returned and the returned bunch was
                       dropped, are printed per particle against the bunch's own record
                       (the resident growth of making the bunch), with what the allocators'
                       caches keep when the run's records and the engine are dropped too
    --integrator NAME  the job with another integrator (e.g. leapfrog for a quick memory
                       figure: a run's storage does not depend on it)

The default is 10^4 macro-particles (the job's own default, 10^5, takes minutes on one
thread).
"""
import argparse
import ctypes
import gc
import importlib.util
import os
import pathlib
import subprocess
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


def measure(n, threads, integrator=None):
    hlv.cvar.number_of_threads = threads
    if integrator:
        pi.make_volume = _with_integrator(pi.make_volume, integrator)
    _, screen, _, seconds, volume = pi.run(n, dt_mm=DT_MM)
    r = volume.get_run_timings()
    field = min(r.field_evaluations * seconds_per_field_evaluation(volume), r.motion)
    split = {
        "field": field,
        "integration": r.motion - field,
        "space_charge": r.space_charge,
        "bookkeeping": r.bookkeeping + r.collective,
    }
    summary = {"tracking": seconds, "motion": r.motion, "space_charge": r.space_charge,
               "bookkeeping": r.bookkeeping + r.collective}
    return seconds, split, (r.steps, r.field_evaluations, r.motion), screen.size(), summary


def _with_integrator(make_volume, name):
    def made(*args, **kwargs):
        v = make_volume(*args, **kwargs)
        v.odeint_algorithm = name
        return v
    return made


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return 0


def _malloc_trim():
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (AttributeError, OSError):   # not glibc
        pass


def _lazily_freed():
    """Resident bytes given back with MADV_FREE: the kernel takes them when it needs them."""
    try:
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith("LazyFree:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def memory(n, threads, integrator=None):
    """Per particle [B]: the bunch's record, the run's peak above the state before the bunch
    was made, and what stays resident after track() (the returned bunch dropped) above the
    bunch alone, with the part of it given back lazily (MADV_FREE); then the same with the
    volume's records of the run dropped (a run of no particle), the space-charge engine
    dropped (its meshes: a fixed size) and malloc_trim called: what the allocators' caches
    keep.  The peak counter is reset after the job's set-up (its phasing)."""
    hlv.cvar.number_of_threads = threads
    gun = pi.make_gun()
    pi.phase_on_crest(gun)
    volume = pi.make_volume(gun, pi.make_solenoid())
    volume.set_sc_engine(pi.space_charge_engine())
    volume.dt_mm, volume.tt_dt_mm, volume.sc_dt_mm, volume.verbosity = DT_MM, 20.0, 5.0, 0
    if integrator:
        volume.odeint_algorithm = integrator
    gc.collect()
    before = _status("VmRSS")
    bunch = pi.make_bunch(n)
    record = (_status("VmRSS") - before) / n
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")   # the peak counts from here
    out = volume.track(bunch)
    peak = (_status("VmHWM") - before) / n
    del out
    gc.collect()
    held = (_status("VmRSS") - before) / n - record
    lazy = _lazily_freed() / n
    at_screen = volume.get_beam_at_s1()[0].size() if len(volume.get_beam_at_s1()) else 0
    volume.track(hlv.Bunch6dT())   # drops the records of the last run
    volume.set_sc_engine(None)
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (AttributeError, OSError):   # not glibc
        pass
    cached = (_status("VmRSS") - before) / n - record
    return record, peak, held, lazy, cached, _lazily_freed() / n, at_screen


def _child(args, module_dir):
    """The same measurement in a subprocess whose module comes from module_dir."""
    env = dict(os.environ, PYTHONPATH=str(module_dir))
    cmd = [sys.executable, __file__, str(args.particles), "--threads", str(args.threads or 0), "--child"]
    if args.memory:
        cmd.append("--memory")
    if args.integrator:
        cmd += ["--integrator", args.integrator]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("the measurement with %s failed (exit status %d):\n%s" % (module_dir, done.returncode,
                                                                          done.stderr[-3000:]))
    out = done.stdout
    return [float(x) for x in out.strip().splitlines()[-1].split()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("particles", type=int, nargs="?", default=10000)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--baseline", default=None)
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--integrator", default=None)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    n = args.particles
    threads = args.threads or hlv.cvar.max_number_of_threads
    if args.child:   # one line of figures for the parent
        if args.memory:
            print(" ".join(str(x) for x in memory(n, threads, args.integrator)))
        else:
            s = measure(n, threads, args.integrator)[4]
            print(s["tracking"], s["motion"], s["space_charge"], s["bookkeeping"])
        return
    cpu_info = importlib.util.spec_from_file_location("cpu_info", pathlib.Path(__file__).with_name("cpu_info.py"))
    ci = importlib.util.module_from_spec(cpu_info)
    cpu_info.loader.exec_module(ci)
    model, extensions = ci.cpu()
    print("CPU: %s; %s" % (model, " ".join(extensions)))
    print("load average at the start: " + " ".join("%.2f" % x for x in os.getloadavg()))
    if args.memory:
        runs = [("this build", _child(args, pathlib.Path(hlv.__file__).parent))]
        if args.baseline:
            runs.append(("baseline", _child(args, args.baseline)))
        for label, (record, peak, held, lazy, cached, cached_lazy, at_screen) in runs:
            print("%s: %d particles, %d threads: bunch record %.0f B; peak %.0f B per particle (%.2fx the record,"
                  " the bunch included); held after track() %.0f B per particle (%.0f B of it lazily freed);"
                  " %d at the screen" % (label, n, threads, record, peak, peak / record, held, lazy, at_screen))
            print("  with the run's records and the space-charge engine dropped, after malloc_trim: %.0f B per"
                  " particle (%.0f B of it lazily freed): the allocators' caches" % (cached, cached_lazy))
        return
    if args.baseline:
        mine, base = _child(args, pathlib.Path(hlv.__file__).parent), _child(args, args.baseline)
        for label, (t, m, sc, b) in (("this build", mine), ("baseline", base)):
            print("%-10s %d particles, %d threads: tracking %.2f s: motion %.2f s, space charge %.2f s,"
                  " bookkeeping %.2f s" % (label, n, threads, t, m, sc, b))
        print("speed-up over the baseline: job %.2f, motion %.2f, space charge %.2f, bookkeeping %.2f"
              % (base[0] / mine[0], base[1] / mine[1], base[2] / mine[2], base[3] / max(mine[3], 1e-9)))
        return
    saved = hlv.cvar.number_of_threads
    results = {}
    try:
        for th in sorted({1, threads}) if not args.threads else [threads]:
            cpu0 = time.process_time()
            results[th] = measure(n, th, args.integrator)
            seconds, split, steps, at_screen, summary = results[th]
            print("%d particles, %d thread(s): tracking %.2f s (CPU %.1f s), %d steps, %.3g field evaluations,"
                  " %d at the screen; particle motion %.2f s" % (n, th, seconds, time.process_time() - cpu0,
                                                                steps[0], steps[1], at_screen, steps[2]))
            for stage in STAGES:
                print("  %-13s %8.2f s  %5.1f %%" % (stage, split[stage], 100.0 * split[stage] / seconds))
            print("  run timings: motion %.2f s, space charge %.2f s, bookkeeping %.2f s"
                  % (summary["motion"], summary["space_charge"], summary["bookkeeping"]))
    finally:
        hlv.cvar.number_of_threads = saved
    if len(results) == 2:
        (s1, split1, _, _, _), (sN, splitN, _, _, _) = results[1], results[max(results)]
        print("speed-up of %d threads over one: job %.2f" % (max(results), s1 / sN)
              + "".join(", %s %.2f" % (k, split1[k] / splitN[k]) for k in STAGES if splitN[k] > 0))


if __name__ == "__main__":
    main()
