"""Speed of the matter effects: a proton beam through a water absorber.

10^6 protons of 1 GeV cross 2 cm of water in 10 effect steps with multiple scattering
(Highland width with its log term, two Gaussian projections), energy straggling and
stopping power (Bethe), on one thread and on all threads.  Beside it, in the same run,
vectorised numpy implementations of the same step on contiguous arrays: the Highland
angles, the Bethe mean loss, the drift between the steps, and the straggling

  - "numpy, same physics": the branch the absorber itself takes for these steps.  A 2 mm
    step of water gives kappa = xi / T_max = 0.006, below 0.01, so the absorber draws the
    Landau variable (inverse distribution function by table, rejected above the cut that
    keeps the mean loss), and so does this numpy step, from a table of the same quantile
    built once before the timing.  This is the fair baseline: the same models and the same
    random numbers per particle-step (two normals, one or more uniforms for the Landau
    draw).
  - "numpy, Gaussian straggling": a Gaussian of Bohr's variance instead (the absorber takes
    that branch only above kappa = 10, never for protons in a few-mm step): a cheaper step,
    printed as the lower bound of what numpy needs.

The normals differ in method, not in number: numpy's come from its ziggurat, the absorber's
from Marsaglia's polar method (both values of a pair used, one pair per kick).  Printed:
the CPU model and its vector extensions, the load average before and after, the
nanoseconds per particle-step of each, the speed-up over numpy on one thread (target at
least 5) and the parallel efficiency of all threads (target at least 0.8), with the CPU time
beside each wall time; the mean and rms loss of the two same-physics runs (to show that
they agree); and the cost of the parts of the absorber's step: each effect's forces alone,
and the tracking with the effects off (drift plus the copy of the bunch that Lattice.track
returns); what is left of the absorber's time is the kicks' sums and the kicks themselves.  On a shared machine the all-threads wall time is only as good as the cores left
free: the CPU time of all threads against one thread's shows what the threads add to the
work.

The stopping power integrates the loss over each step (sub-steps of at most 5 % of the kinetic
energy, here a single one); numpy does the same.  Printed last: the absorber's step on one
thread, and the stopping power alone over a step that stops its particles (the integration's
worst case); with BENCH_MATTER_BEFORE set to the folder of another build's Python module (the
code before a change), both measured with it and with this build in turn, "before -> after".

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_matter.py [particles] [repeats]
    BENCH_MATTER_BEFORE=../before/build/python PYTHONPATH=build/python /usr/bin/python3 bench/bench_matter.py

With --stopping-steps, only what a stopping-power step costs per particle (CPU time of the
one thread, the least of three medians of `repeats` calls, over 2000 particles unless
[particles] says otherwise): protons of 10 MeV to 10^10 MeV in water, over steps of a
fraction of their range in the model (its Bethe loss integrated down to where it peaks) up
to 10^300 mm, and electrons over 10^300 mm in water, beryllium and tungsten.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_matter.py 2000 5 --stopping-steps
"""
import os
import statistics
import sys
import time

import numpy as np

os.environ.setdefault("HALVETRA_NOSPLASH", "1")
os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
import Halvetra as hlv  # noqa: E402
from cpu_info import cpu  # noqa: E402

PROTON = 938.27208816
ELECTRON = 0.51099895
K_BETHE = 0.3070749277362812          # MeV cm^2/mol
WATER = dict(X0=36.08, Z_A=0.55509, rho=1.0, I=79.7e-6)
LENGTH, STEPS, KINETIC = 0.02, 10, 1000.0   # m, effect steps, MeV
ONE_MINUS_EULER = 0.42278433509846713


def beam(n):
    M = np.zeros((n, 6))
    M[:, 5] = np.sqrt(KINETIC * (KINETIC + 2.0 * PROTON))
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def absorber(effects=True):
    a = hlv.Absorber(LENGTH, "water")
    a.disable_wentzel_model()
    a.disable_fruehwirth_model()
    a.enable_log_term()
    a.set_cfx_nsteps(STEPS)
    if not effects:
        a.disable_multiple_coulomb_scattering()
        a.disable_energy_straggling()
        a.disable_stopping_power()
    return a


def absorber_line(effects=True):
    lattice = hlv.Lattice()
    lattice.append(absorber(effects))
    return lattice


# --- the Landau variable in numpy ------------------------------------------------------

def landau_quantile_table():
    """lambda at u = k/1000, k = 7 ... 981, from the Landau density integrated numerically
    (the density as its Fourier integral, the distribution by the trapezoid rule)."""
    import warnings
    from scipy.integrate import IntegrationWarning, quad
    warnings.simplefilter("ignore", IntegrationWarning)   # the slow cycles of the far tail
    lam = np.concatenate([np.linspace(-4.0, 20.0, 2401), np.linspace(20.05, 120.0, 2000)])
    pdf = np.array([quad(lambda t, l=l: np.exp(-t * np.log(t) - l * t) if t > 0 else 1.0,
                         0.0, np.inf, weight="sin", wvar=np.pi)[0] / np.pi for l in lam])
    cdf = np.concatenate([[0.0], np.cumsum(0.5 * (pdf[1:] + pdf[:-1]) * np.diff(lam))])
    u = np.arange(7, 982) / 1000.0
    return u, np.interp(u, cdf, lam)


def landau_quantile(u, table):
    """The inverse distribution function: the table between u = 0.007 and 0.981, the
    rational tails above and the asymptotic form below, each worked out only where it
    applies."""
    lam = np.interp(u, *table)
    high = np.flatnonzero(u > 0.981)
    v = 1.0 - u[high]
    lam[high] = np.where(u[high] <= 0.999,
                         (1.00060006 + 263.991156 * v + 4373.20068 * v * v) / (v * (1 + 257.368075 * v + 3414.48018 * v * v)),
                         (1.00001538 + 6075.14119 * v + 734266.409 * v * v) / (v * (1 + 6065.11919 * v + 694021.044 * v * v)))
    low = np.flatnonzero(u < 0.007)
    L = np.log(np.maximum(u[low], 1e-10))
    w = 1.0 / L
    lam[low] = ((0.9985895 + (34.5213058 + 17.0854528 * w) * w) / (1 + (34.1760202 + 4.01244582 * w) * w)) * \
        (-np.log(-0.91893853 - L) - 1)
    return lam


def landau_deviation(lambda_mean, rng, table):
    """lambda - lambda_mean, lambda drawn below the cut fland(lambda_mean), rejected draws
    redrawn."""
    cut = (0.052382 * lambda_mean + 0.67794) * np.exp(0.94753 * lambda_mean + 0.74442) + 1.1934 * lambda_mean + 0.60715
    lam = landau_quantile(rng.random(lambda_mean.size), table)
    bad = np.flatnonzero(lam > cut)
    while bad.size:
        lam[bad] = landau_quantile(rng.random(bad.size), table)
        bad = bad[lam[bad] > cut[bad]]
    return lam - lambda_mean


def mean_loss(E, g, bg2, b2, d, Tmax, x_cm):
    """The Bethe loss [MeV] integrated over x_cm as the absorber does for a step that loses
    less than 5 % of the kinetic energy (here 0.04 %): one sub-step to third order in the
    loss, with the rate's slope through gamma."""
    r = ELECTRON / PROTON
    c = K_BETHE * WATER["Z_A"] * WATER["rho"]                          # MeV/cm
    B = 0.5 * np.log(2.0 * ELECTRON * bg2 * Tmax / WATER["I"] ** 2) - b2
    dB = 2.0 * g / bg2 - r / d - 2.0 / g**3                           # dB / dgamma
    f = -c * B / b2                                                    # MeV/cm
    df = -c * (dB / b2 - B * 2.0 * g / bg2**2) / PROTON                # 1/cm
    fh, q = f * x_cm, df * x_cm
    return -fh * (1.0 + q * (0.5 + (-fh / (E - PROTON) + 2.0 * q) / 6.0))


def numpy_absorber(x, xp, y, yp, Pc, rng, table=None):
    """The same passage, step by step, on contiguous float64 arrays (slopes in mrad).
    table: the Landau straggling of the absorber; None: Gaussian straggling."""
    dS = LENGTH / STEPS                                   # m
    x_cm = 100.0 * dS
    t = x_cm / WATER["X0"]
    log_t = np.log(100.0 * LENGTH / WATER["X0"])          # the whole thickness, as the absorber
    r = ELECTRON / PROTON
    for _ in range(STEPS):
        E = np.hypot(PROTON, Pc)
        b2 = (Pc / E) ** 2
        theta = 13.6 / (np.sqrt(b2) * Pc) * np.sqrt(t) * (1.0 + 0.038 * (log_t - np.log(b2)))
        xp += 1000.0 * theta * rng.standard_normal(Pc.size)
        yp += 1000.0 * theta * rng.standard_normal(Pc.size)
        g = E / PROTON
        bg2 = (Pc / PROTON) ** 2
        d = 1.0 + 2.0 * g * r + r * r
        Tmax = 2.0 * ELECTRON * bg2 / d
        loss = mean_loss(E, g, bg2, b2, d, Tmax, x_cm)
        if table is None:
            spread = np.sqrt(0.1569149656441298 * WATER["Z_A"] * WATER["rho"] * x_cm * g * g * (1.0 - 0.5 * b2))
            deviation = spread * rng.standard_normal(Pc.size)
        else:
            xi = 0.5 * K_BETHE * WATER["Z_A"] * WATER["rho"] * x_cm / b2
            kappa = xi / Tmax
            deviation = xi * landau_deviation(-b2 - np.log(kappa) - ONE_MINUS_EULER, rng, table)
        E = E - loss - deviation
        Pc[:] = np.sqrt(np.maximum(E * E - PROTON * PROTON, 0.0))
        x += xp * dS
        y += yp * dS
    return x, xp, y, yp, Pc


# --- timing ----------------------------------------------------------------------------

def median_time(f, repeats):
    """Medians of the wall time and of the process's CPU time."""
    wall, cpu_times = [], []
    for _ in range(repeats):
        t0, c0 = time.perf_counter(), time.process_time()
        f()
        wall.append(time.perf_counter() - t0)
        cpu_times.append(time.process_time() - c0)
    return statistics.median(wall), statistics.median(cpu_times)


def kinetic_loss(Pc):
    return KINETIC - (np.hypot(PROTON, Pc) - PROTON)


def time_numpy(n, repeats, table):
    rng = np.random.default_rng(1)
    out = {}
    def run():
        Pc0 = np.full(n, np.sqrt(KINETIC * (KINETIC + 2.0 * PROTON)))
        out["Pc"] = numpy_absorber(np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n), Pc0, rng, table)[4]
    return median_time(run, repeats), kinetic_loss(out["Pc"])


def time_library(n, repeats, cores):
    b = beam(n)
    line, bare = absorber_line(), absorber_line(effects=False)
    times, cpus, rest = {}, {}, {}
    for threads in (1, cores):
        hlv.cvar.number_of_threads = threads
        line.track(beam(1000))   # warm-up
        times[threads], cpus[threads] = median_time(lambda: line.track(b), repeats)
        rest[threads] = median_time(lambda: bare.track(b), repeats)[0]
    out = line.track(b).get_phase_space("%Pc")
    return times, cpus, rest, kinetic_loss(out[:, 0])


def time_effects(n, repeats):
    """Each of the absorber's effects alone, one thread: ns per particle of one call (the
    copy of the forces into numpy included)."""
    a, b = absorber(), beam(n)
    dS_mm = 1000.0 * LENGTH / STEPS
    effects = {"scattering": hlv.MultipleCoulombScattering("water"), "straggling": hlv.EnergyStraggling("water"),
               "stopping power": hlv.StoppingPower("water")}
    effects["scattering"].disable_wentzel_model()
    effects["scattering"].disable_fruehwirth_model()
    effects["scattering"].enable_log_term()
    del a
    hlv.cvar.number_of_threads = 1
    return {name: 1e9 * median_time(lambda: hlv.CollectiveEffect.compute_force(e, b, 0.0, dS_mm), repeats)[0] / n
            for name, e in effects.items()}


def protons_of(K, n):
    M = np.zeros((n, 6))
    M[:, 5] = np.sqrt(K * (K + 2.0 * PROTON))
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def step_costs(n, repeats):
    """On one thread, ns per particle-step: the absorber's step, and the stopping power alone
    over a step that stops every particle (20 MeV protons, 8.5 mm of water, twice their range:
    sub-steps until the path left surely exceeds the range left)."""
    hlv.cvar.number_of_threads = 1
    line, b = absorber_line(), beam(n)
    line.track(beam(1000))   # warm-up
    absorber = 1e9 * median_time(lambda: line.track(b), repeats)[0] / (n * STEPS)
    m = max(n // 10, 1)
    stopping = 1e9 * hlv._testing_effect_seconds(hlv.StoppingPower("water"), protons_of(20.0, m), 0.0, 8.5,
                                                 repeats) / m
    return absorber, stopping


def before_and_after(n, repeats, rounds=3):
    """The step's cost with the library of this run and with the one whose Python module is
    in the folder BENCH_MATTER_BEFORE (a build of the code before a change), measured in turn
    in child processes, medians over the rounds."""
    import subprocess
    runs = {"this build": os.environ.get("PYTHONPATH", ""), "before": os.environ["BENCH_MATTER_BEFORE"]}
    costs = {k: [] for k in runs}
    for _ in range(rounds):
        for k, path in runs.items():
            out = subprocess.run([sys.executable, __file__, str(n), str(repeats), "--step-costs"], check=True,
                                 capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=path)).stdout
            costs[k].append([float(x) for x in out.split()[-2:]])
    return {k: [statistics.median(c[i] for c in v) for i in range(2)] for k, v in costs.items()}


# --- what a stopping step costs, by how far it reaches past the range --------------------

RANGE_FRACTIONS = (0.5, 0.99, 1.0, 1.01, 1.1, 1.5, 2.0, 3.0, 10.0, 1e3)
STOPPING_ENERGIES = (10.0, 150.0, 1000.0, 1e4, 1e5, 1e6, 1e8, 1e10)   # MeV


def bethe_water(K, m=PROTON):
    """The model's loss [MeV/cm] of a heavy particle in water: Bethe without corrections."""
    g = 1.0 + K / m
    bg2 = g * g - 1.0
    b2 = bg2 / (g * g)
    r = ELECTRON / m
    Tmax = 2.0 * ELECTRON * bg2 / (1.0 + 2.0 * g * r + r * r)
    return K_BETHE * WATER["Z_A"] / b2 * (0.5 * np.log(2.0 * ELECTRON * bg2 * Tmax / WATER["I"] ** 2) - b2)


def proton_range_mm(K0):
    """The model's range [mm] in water: the path down to where the Bethe loss peaks."""
    from scipy.integrate import quad
    b2 = np.e * WATER["I"] / (2.0 * ELECTRON)
    K_end = PROTON * (1.0 / np.sqrt(1.0 - b2) - 1.0)
    return 10.0 * quad(lambda u: np.exp(u) / bethe_water(np.exp(u)), np.log(K_end), np.log(K0), epsrel=1e-10,
                       limit=200)[0]


def stopping_step_us(effect, bunch, dS_mm, repeats):
    """CPU microseconds of the one thread per particle of a step, the least of three medians."""
    best = []
    for _ in range(3):
        t0 = time.thread_time()
        hlv._testing_effect_seconds(effect, bunch, 0.0, dS_mm, repeats)
        best.append((time.thread_time() - t0) / (repeats + 1))
    return 1e6 * min(best) / bunch.size()


def stopping_steps(n, repeats):
    hlv.cvar.number_of_threads = 1
    water = hlv.StoppingPower("water")
    print(f"stopping power, CPU us per particle on one thread ({n} particles, least of three medians of {repeats})")
    print("protons in water, over a step of the range times" + "".join(f"{f:>8g}" for f in RANGE_FRACTIONS)
          + "  1e300 mm")
    print("  K [MeV]   range [mm]")
    for K in STOPPING_ENERGIES:
        b, R = protons_of(K, n), proton_range_mm(K)
        costs = [stopping_step_us(water, b, f * R, repeats) for f in RANGE_FRACTIONS + (1e300 / R,)]
        print(f"  {K:<8g}  {R:<9.3g}" + " " * 26 + "".join(f"{c:8.3f}" for c in costs), flush=True)
    for medium in ("water", "beryllium", "tungsten"):
        sp = hlv.StoppingPower(medium)
        costs = []
        for K in (1.0, 1e3, 1e10):
            M = np.zeros((n, 6))
            M[:, 5] = np.sqrt(K * (K + 2.0 * ELECTRON))
            costs.append(f"{K:g} MeV {stopping_step_us(sp, hlv.Bunch6d(ELECTRON, 1.0, -1.0, M), 1e300, repeats):.2f}")
        print(f"  electrons over 1e300 mm of {medium}: " + ", ".join(costs))


def main():
    numbers = [a for a in sys.argv[1:] if not a.startswith("--")]
    n = int(numbers[0]) if numbers else 1_000_000
    repeats = int(numbers[1]) if len(numbers) > 1 else 3
    if "--step-costs" in sys.argv:
        print(*step_costs(n, repeats))
        return
    if "--stopping-steps" in sys.argv:
        model, _ = cpu()
        print(f"CPU: {model}; load average before: {os.getloadavg()[0]:.1f}")
        stopping_steps(n if numbers else 2000, repeats if len(numbers) > 1 else 5)
        print(f"load average after: {os.getloadavg()[0]:.1f}")
        return
    model, vector = cpu()
    cores = hlv.cvar.max_number_of_threads
    print(f"CPU: {model}; vector extensions: {' '.join(vector) or 'none listed'}; {cores} hardware threads")
    print(f"load average before: {os.getloadavg()[0]:.1f}")
    steps = n * STEPS
    table = landau_quantile_table()
    (t_landau, c_landau), loss_numpy = time_numpy(n, repeats, table)
    (t_gauss, c_gauss), _ = time_numpy(n, repeats, None)
    times, cpus, rest, loss_lib = time_library(n, repeats, cores)
    parts = time_effects(n, repeats)
    hlv.cvar.number_of_threads = cores

    ns = lambda t: 1e9 * t / steps
    print(f"{n} protons of {KINETIC:.0f} MeV, {STEPS} steps through {100 * LENGTH:.0f} cm of water; medians of {repeats}")
    print(f"  numpy, same physics (Landau)  : {ns(t_landau):8.1f} ns per particle-step (cpu {ns(c_landau):.1f})")
    print(f"  numpy, Gaussian straggling    : {ns(t_gauss):8.1f} ns per particle-step (cpu {ns(c_gauss):.1f})")
    print(f"  absorber, 1 thread            : {ns(times[1]):8.1f} ns per particle-step (cpu {ns(cpus[1]):.1f}); "
          f"{t_landau / times[1]:.2f}x numpy same physics, {t_gauss / times[1]:.2f}x numpy Gaussian (target >= 5)")
    print(f"  absorber, {cores:2d} threads          : {ns(times[cores]):8.1f} ns per particle-step (cpu {ns(cpus[cores]):.1f}); "
          f"speed-up {times[1] / times[cores]:.2f}, efficiency {times[1] / times[cores] / cores:.2f} (target >= 0.8); "
          f"cpu time of all threads over one thread's {cpus[cores] / cpus[1]:.2f}")
    print(f"  loss [MeV], mean and rms      : absorber {loss_lib.mean():.3f} {loss_lib.std():.3f}, "
          f"numpy {loss_numpy.mean():.3f} {loss_numpy.std():.3f}")
    print(f"  parts, ns per particle-step on 1 thread: the forces of each effect alone (through the Python "
          f"form, a fresh matrix and its copy to numpy included) "
          + ", ".join(f"{k} {v:.1f}" for k, v in parts.items())
          + f"; the tracking with the effects off {ns(rest[1]):.1f} ({cores} threads {ns(rest[cores]):.1f})")
    absorber, stopping = step_costs(n, repeats)
    print(f"  one thread: the absorber's step {absorber:.1f} ns per particle-step; the stopping power over a step "
          f"that stops 20 MeV protons (8.5 mm of water) {stopping:.1f} ns per particle")
    if os.environ.get("BENCH_MATTER_BEFORE"):
        costs = before_and_after(n, repeats)
        (a1, s1), (a0, s0) = costs["this build"], costs["before"]
        print(f"  before and after, medians of 3 rounds in turn, one thread: the absorber's step {a0:.1f} -> "
              f"{a1:.1f} ns per particle-step ({a1 / a0:.2f}x; numpy same physics {ns(t_landau):.1f}); "
              f"the stopping step that stops {s0:.1f} -> {s1:.1f} ns per particle")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
