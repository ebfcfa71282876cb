"""Tracking speed through linear lattices, set against the memory bound measured in the
same run.

  * A FODO line of 50 cells (focusing quadrupole, drift, sector bend, drift, defocusing
    quadrupole, drift, sector bend, drift: 400 elements) and lines of one kind of
    element each, tracked with 10^6 particles on one thread and on all threads, with
    transport-table sampling off.
  * One particle through 10^3, 10^4 and 10^5 drifts, with table sampling off and on, in
    nanoseconds per element.  A lattice keeps the plan of its runs (the lengths and kinds
    of its elements in one array) until an element or the lattice changes: the plan of
    10^4 drifts stays in the caches, that of 10^5 streams from memory, so the 10^4 line
    is the in-cache reference of the 10^5 one (their ratio printed).  Also the run right
    after a change of one drift, which reads every element again to make the plan anew.
  * The FODO line and the drift line on all threads with the default transport table (a
    statistics row after every element) against the table off, run in alternation: the
    speed with the table as a fraction of the speed without (the rows should cost the
    line no more than 0.4 of its speed); the FODO line also on one thread, where the
    machine's other load does not distort the fraction.  With --table, only these.

Figures: particle-elements per second; the fraction of the memory bound, where the bound
is the particle bytes each element reads and writes (TOUCHED_BYTES) at the bandwidth of a
STREAM-like triad a = b + s*c on large contiguous arrays, measured on one thread and on
as many threads as the tracking uses; and the parallel efficiency
(speed-up over one thread divided by the thread count).  Medians of the repeats.  On a
shared machine the process's CPU time is printed beside the wall time: one thread that
got less than its core shows a CPU time well below the wall time.

  * Consecutive aligned elements run as stretches (each chunk of particles through all
    of them while it is in cache).  The figures marked "element by element" come from a
    child process with HALVETRA_STRETCHES=0 in the same run: what stretches bought.
  * Drifts with 10^5 particles (cache-resident), a single-quadrupole track call against
    the quadrupole's own pass over the particles in memory (from a child process tracking
    element by element) and in cache (the call's first element reads the caller's bunch;
    a beam is copied first, shown beside it), and the fixed cost of a track call of one
    particle.
  * With --large: the FODO line with 10^7 particles (1.3 GB of particles, twice that
    while the caller's beam is copied; 10 cells, one repeat).

A stretch moves the particles through memory once, not once per element: the memory
bound per element (TOUCHED_BYTES) is then a bound on an element-by-element run only.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_lattice.py [particles] [repeats] [--large] [--table]
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402
from cpu_info import cpu  # noqa: E402

MASS = 938.27208816      # MeV/c^2
P_REF = 2000.0           # MeV/c
PARTICLE_BYTES = 128     # sizeof(Particle): 15 doubles and two 32-bit ids, two cache lines
CELLS = 50
# Bytes one element moves per particle: drifts, quadrupoles and sector bends read both
# cache lines of the record (the coordinates in the first; Pc, the loss mark, the
# lifetime and the spin flag in the second) and write back only the first (positions,
# slopes, time): an infinite lifetime is not rewritten, so the second line stays clean.
TOUCHED_BYTES = PARTICLE_BYTES + PARTICLE_BYTES // 2
# A field-free drift of length zero only tests each particle's momentum and loss mark: it
# reads the second line and writes nothing.  What it costs is the framework's own share.
ZERO_DRIFT_BYTES = PARTICLE_BYTES // 2


def drift(L):
    # A field-free ConstantField (what a Drift is) where the module has no Drift.
    return hlv.Drift(L) if hasattr(hlv, "Drift") else hlv.ConstantField(L)


def quadrupole(L, K1):
    return hlv.Quadrupole(L, P_REF, K1)


def sbend(L, angle):
    return hlv.SBend(L, angle, P_REF)


def lattice_of(elements):
    lat = hlv.Lattice()
    for e in elements:
        lat.append(e)
    lat.set_tt_nsteps(0)
    return lat


def fodo(cells=CELLS):
    angle = np.pi / cells
    cell = []
    for _ in range(cells):
        cell += [quadrupole(0.5, 0.8), drift(1.0), sbend(2.0, angle), drift(1.0),
                 quadrupole(0.5, -0.8), drift(1.0), sbend(2.0, angle), drift(1.0)]
    return cell


def bunch(n, seed=1):
    rng = np.random.default_rng(seed)
    M = np.empty((n, 6))
    M[:, 0] = rng.normal(0, 1, n)            # mm
    M[:, 1] = rng.normal(0, 0.5, n)          # mrad
    M[:, 2] = rng.normal(0, 1, n)
    M[:, 3] = rng.normal(0, 0.5, n)
    M[:, 4] = rng.normal(0, 1, n)            # mm/c
    M[:, 5] = P_REF * (1 + rng.normal(0, 1e-3, n))
    return hlv.Bunch6d(MASS, 1.0, 1.0, M)


def median_time(fn, repeats):
    return median_times(fn, repeats)[0]


def median_times(fn, repeats):
    """Medians of the wall time and of the process's CPU time."""
    wall, cpu = [], []
    for _ in range(repeats):
        t0, c0 = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    return statistics.median(wall), statistics.median(cpu)


def triad_bandwidth(threads, repeats, n=1 << 25):
    """Bytes per second of a = b + s*c over 3 x 256 MiB, split over `threads` Python threads
    (numpy gives up the interpreter lock inside its loops).  numpy needs two passes: c*s
    into a (reads c, writes a), then a + b into a (reads a and b, writes a); both passes'
    bytes are counted, as STREAM counts its own (write-allocate traffic not counted)."""
    a, b, c = np.empty(n), np.ones(n), np.full(n, 2.0)
    bounds = [n * i // threads for i in range(threads + 1)]
    parts = [(a[i0:i1], b[i0:i1], c[i0:i1]) for i0, i1 in zip(bounds, bounds[1:])]
    barrier = threading.Barrier(threads + 1)

    def work(ai, bi, ci):
        for _ in range(repeats + 1):
            barrier.wait()
            np.multiply(ci, 3.0, out=ai)
            np.add(ai, bi, out=ai)
            barrier.wait()

    workers = [threading.Thread(target=work, args=p) for p in parts]
    for w in workers:
        w.start()
    times = []
    for r in range(repeats + 1):      # the first round faults the pages in
        barrier.wait()
        t0 = time.perf_counter()
        barrier.wait()
        if r:
            times.append(time.perf_counter() - t0)
    for w in workers:
        w.join()
    return 5 * 8 * n / statistics.median(times)


def track_many(title, elements, b, repeats, cores, bandwidth, touched=TOUCHED_BYTES):
    lat = lattice_of(elements)
    work = len(b) * len(elements)
    bytes_per_second_needed = touched
    print(f"{title}: {len(b)} particles x {len(elements)} elements")
    rates = {}
    for threads in (1, cores):
        hlv.cvar.number_of_threads = threads
        t, cpu = median_times(lambda: lat.track(b), repeats)
        rates[threads] = work / t
        bound = bandwidth[threads] / bytes_per_second_needed
        print(f"  {threads:2d} thread(s): {t:8.3f} s (cpu {cpu:8.3f} s)  {work / t:10.3e} particle-elements/s"
              f" ({t / work * 1e9:6.2f} ns each)  memory bound {bound:10.3e}/s  fraction {work / t / bound:5.2f}")
    speedup = rates[cores] / rates[1]
    print(f"  speed-up {speedup:.2f} on {cores} threads, parallel efficiency {speedup / cores:.2f};"
          f" memory bound grows {bandwidth[cores] / bandwidth[1]:.2f}x")
    return lat


def table_cost(title, elements, b, repeats, threads):
    """Speed with a row after every element against the table off, alternating the two."""
    hlv.cvar.number_of_threads = threads
    lines = {}
    for tt in (0, -1):
        lines[tt] = lattice_of(elements)
        lines[tt].set_tt_nsteps(tt)
    times = {0: [], -1: []}
    for _ in range(repeats):
        for tt, lat in lines.items():
            t0 = time.perf_counter()
            lat.track(b)
            times[tt].append(time.perf_counter() - t0)
    off, on = statistics.median(times[0]), statistics.median(times[-1])
    row = (on - off) / len(elements)
    print(f"{title}, {len(b)} particles on {threads} thread(s): table off {off:7.3f} s, a row after every element"
          f" {on:7.3f} s ({row * 1e3:6.2f} ms per row); speed with the table {off / on:4.2f} of the speed without")


def table_figures(n, repeats, cores):
    b = bunch(n)
    table_cost(f"FODO, {CELLS} cells", fodo(), b, repeats, cores)
    table_cost(f"FODO, {CELLS} cells", fodo(), b, repeats, 1)
    table_cost("drifts", [drift(1.0) for _ in range(20)], b, repeats, cores)


def one_particle(nelements, bandwidth, reference=None):
    """Per element of one particle's track call, the best of batches of calls (a loaded
    machine spreads the median of a few).  Returns the figure of one thread with the
    table off; with a reference (that of a shorter line), prints the ratio to it.  The
    baseline: the drift lengths alone (8 bytes an element) streamed at the triad bandwidth
    of one thread (bench_lattice.cpp sets the same figure against a plain compiled loop
    over the lengths doing the same drift map)."""
    elements = [drift(0.1) for _ in range(nelements)]
    b = bunch(1)
    calls = max(3, 20_000 // nelements)
    print(f"one particle through {nelements} drifts")
    figure = None
    for tt, label in ((0, "table sampling off"), (-1, "table sampling on (a row after each element)")):
        lat = hlv.Lattice()
        for e in elements:
            lat.append(e)
        lat.set_tt_nsteps(tt)
        for threads in (1, hlv.cvar.max_number_of_threads):
            hlv.cvar.number_of_threads = threads
            t = per_call(lambda: lat.track(b), calls) / nelements
            line = f"  {label}, {threads} thread(s): {t * 1e9:8.1f} ns per element"
            if tt == 0 and threads == 1:
                figure = t
                bound = 8 / bandwidth
                line += f" (the lengths streamed alone: {bound * 1e9:5.2f} ns, {t / bound:5.1f}x)"
                if reference:
                    line += f" ({t / reference:5.2f}x the in-cache reference, the line of 10^4)"
            print(line)
        if tt == 0:
            hlv.cvar.number_of_threads = 1
            middle = lat[nelements // 2]
            lengths = iter([0.1, 0.1 + 1e-6] * (3 * calls))
            t = per_call(lambda: (middle.set_length(next(lengths)), lat.track(b)), calls) / nelements
            print(f"  {label}, 1 thread, right after a change of one drift (the plan made anew):"
                  f" {t * 1e9:8.1f} ns per element")
    return figure


def per_call(fn, calls):
    """Seconds per call, the best of three batches."""
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def quadrupole_passes(b, repeats, cores):
    """A track call through one quadrupole and the quadrupole's own pass, measured as the
    extra time of 20 more quadrupoles in the same call divided by 20 (the reading of the
    caller's bunch then counts once for both), on 1 and on `cores` threads.  Quadrupoles,
    not drifts: consecutive drifts cross a block of particles in one go, and 20 more would
    cost next to nothing.  Also the call of a beam holding the bunch, which is copied
    before the run."""
    one = lattice_of([quadrupole(0.5, 0.8)])
    more = lattice_of([quadrupole(0.5, 0.8) for _ in range(21)])
    beam = hlv.Beam(b)
    passes = {}
    for threads in (1, cores):
        hlv.cvar.number_of_threads = threads
        t_one = median_time(lambda: one.track(b), repeats)
        t_copied = median_time(lambda: one.track(beam), repeats)
        t_more = median_time(lambda: more.track(b), repeats)
        passes[threads] = (t_one, t_copied, (t_more - t_one) / 20)
    return passes


def single_element_call(b, repeats, cores):
    """The call against the quadrupole's own pass.  With stretches the 20 more quadrupoles
    cross each block of particles in cache, so their pass is the arithmetic alone; a lone
    element's pass over 10^6 particles reads and writes them in memory, which the same
    measure in a child process tracking element by element (HALVETRA_STRETCHES=0) gives.
    The call is set against both.  A bunch is read by the first element's pass itself."""
    passes = quadrupole_passes(b, repeats, cores)
    if os.environ.get("HALVETRA_STRETCHES") == "0":
        in_memory = {threads: f[2] for threads, f in passes.items()}
    else:
        env = dict(os.environ, HALVETRA_STRETCHES="0")
        child = subprocess.run([sys.executable, __file__, str(len(b)), str(repeats), "--own-pass"], env=env,
                               check=True, capture_output=True, text=True)
        in_memory = {int(k): v for k, v in json.loads(child.stdout.splitlines()[-1]).items()}
    for threads, (t_one, t_copied, in_cache) in passes.items():
        own = in_memory[threads]
        print(f"  single-quadrupole track call of {len(b)} particles, {threads} thread(s): {t_one * 1e3:7.2f} ms;"
              f" the quadrupole's own pass over memory {own * 1e3:7.2f} ms: {t_one / own:5.2f}x the pass,"
              f" in cache {in_cache * 1e3:7.2f} ms: {t_one / in_cache:5.2f}x"
              f" (the beam copied first: {t_copied * 1e3:7.2f} ms, {t_copied / own:5.2f}x the pass over memory)")


def fixed_cost():
    b = bunch(1)
    hlv.cvar.number_of_threads = 1
    for tt, label in ((0, "table off"), (-1, "default table")):
        lat = lattice_of([drift(0.1)])
        lat.set_tt_nsteps(tt)
        print(f"  one particle, one drift, {label}: {per_call(lambda: lat.track(b), 2000) * 1e6:6.2f} us per call")


def figures(n, repeats, cores, bandwidth, large):
    """Everything that stretches change; run in both modes."""
    b = bunch(n)
    track_many(f"FODO, {CELLS} cells", fodo(), b, repeats, cores, bandwidth)
    for title, make in (("drifts", lambda: drift(1.0)), ("quadrupoles", lambda: quadrupole(0.5, 0.8)),
                        ("sector bends", lambda: sbend(2.0, np.pi / CELLS))):
        track_many(title, [make() for _ in range(20)], b, repeats, cores, bandwidth)
    track_many("zero-length drifts", [drift(0.0) for _ in range(20)], b, repeats, cores, bandwidth,
               ZERO_DRIFT_BYTES)
    small = bunch(100_000)
    track_many("drifts (cache-resident)", [drift(1.0) for _ in range(20)], small, repeats * 3, cores, bandwidth)
    track_many("zero-length drifts (cache-resident)", [drift(0.0) for _ in range(20)], small, repeats * 3, cores,
               bandwidth, ZERO_DRIFT_BYTES)
    single_element_call(b, repeats, cores)
    del b, small
    if large:
        big = bunch(10_000_000)
        track_many("FODO, 10 cells", fodo(10), big, 1, cores, bandwidth)
        del big
    one_particle(1_000, bandwidth[1])
    in_cache = one_particle(10_000, bandwidth[1])
    one_particle(100_000, bandwidth[1], in_cache)
    fixed_cost()


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    large = "--large" in sys.argv
    n = int(args[0]) if args else 1_000_000
    repeats = int(args[1]) if len(args) > 1 else 3
    cores = hlv.cvar.max_number_of_threads
    if "--own-pass" in sys.argv:
        passes = quadrupole_passes(bunch(n), repeats, cores)
        print(json.dumps({threads: f[2] for threads, f in passes.items()}))
        return
    if "--figures-only" in sys.argv:
        bandwidth = {1: float(os.environ["BENCH_BW1"]), cores: float(os.environ["BENCH_BWN"])}
        figures(n, repeats, cores, bandwidth, large)
        return
    model, vector = cpu()
    print(f"CPU: {model}; vector extensions: {' '.join(vector) or 'none'}")
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; medians of {repeats}")
    if "--table" in sys.argv:
        table_figures(n, repeats, cores)
        return
    bandwidth = {t: triad_bandwidth(t, 5) for t in (1, cores)}
    print(f"triad bandwidth: {bandwidth[1] / 1e9:.1f} GB/s on 1 thread, {bandwidth[cores] / 1e9:.1f} GB/s on"
          f" {cores} threads; {TOUCHED_BYTES} bytes per particle per element")
    print("=== stretches (the default) ===", flush=True)
    figures(n, repeats, cores, bandwidth, large)
    table_figures(n, repeats, cores)
    hlv.cvar.number_of_threads = cores
    print("=== element by element (HALVETRA_STRETCHES=0) ===", flush=True)
    env = dict(os.environ, HALVETRA_STRETCHES="0", BENCH_BW1=repr(bandwidth[1]), BENCH_BWN=repr(bandwidth[cores]))
    subprocess.run([sys.executable, __file__, *sys.argv[1:], "--figures-only"], env=env, check=True)


if __name__ == "__main__":
    main()
