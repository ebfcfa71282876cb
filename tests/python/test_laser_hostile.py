"""The laser element under hostile use: trains met after more pulses than a double counts,
settings a run cannot scatter with (each refused by name when the run starts), trains whose
pulses follow just closer or just farther than their reach, Ctrl-C in crossings that make
many photons per particle, and memory running out in one."""
import math
import re

import numpy as np
import pytest

import Halvetra as hlv
from interrupt_script import child_output, lines_after_sigint
from test_laser import GEV, gaussian_rows, laser, most_mJ, overlap_yield, run_child, tight_focus

ME = 0.51099895
C_MM_PER_PS = 0.299792458


def electrons(n, st=0.3, Pc=1000.0, seed=1):
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2] = 0.005 * rng.standard_normal(n), 0.005 * rng.standard_normal(n)
    M[:, 4] = st * rng.standard_normal(n)
    M[:, 5] = Pc
    return hlv.Bunch6d(ME, float(n), -1.0, M)


# --- a train met far along ------------------------------------------------------------------
#
# Pulses 32 mm/c apart (a period a double holds exactly) through the focus in the middle of
# a 1 m element: a bunch at t = 0 meets some 60 of them on its way, those around pulse i
# when pulse 0 passed the focus at -32 i.  Whatever i is, every pulse time is then a
# multiple of 32: the crossing is the one of the same train met at pulse 100, bit for bit.
# Past the train's last pulse there is nothing to meet.

TRAIN_FAR_CHILD = """
import sys
import numpy as np
import Halvetra as hlv
from interrupt_script import cap_address_space

index, count = int(sys.argv[1]), int(sys.argv[2])
M = np.zeros((200, 6))
rng = np.random.default_rng(5)
M[:, 0], M[:, 2], M[:, 4] = 0.005 * rng.standard_normal((3, 200))
M[:, 5] = 1000.0
hlv.cvar.number_of_threads = 2

def run(i, n):
    l = hlv.LaserBeam(1.0)
    l.set_position(0.5)
    l.set_direction(0, 0, -1)
    l.R, l.pulse_energy = 0.02, 1e4
    l.rep_frequency, l.number_of_pulses, l.tLaser_IP = hlv.cvar.s / 32.0, n, -32.0 * i
    line = hlv.Lattice()
    line.append(l)
    hlv.rng_set_seed(7)
    return line.track(hlv.Bunch6d(0.51099895, 200.0, -1.0, M)).get_phase_space("%x %xp %y %yp %t %Pc %N")

near = run(100, 200)
cap_address_space()
far = run(index, count)
print(len(near), len(far), bool(np.array_equal(near, far)))
"""


@pytest.mark.parametrize("index, count, met", [
    (2**53 + 10, 2**53 + 100, True),
    (2**62 + 2**10, 2**64 - 1, True),
    (2**63 + 2**11, 2**64 - 1, True),
    (2**53 + 10, 2**53 - 100, False),   # the train ended before the bunch came
], ids=["2^53 + 10", "2^62", "2^63 + 2^11", "after the train"])
def test_a_train_met_past_pulse_2_to_the_53_is_the_train_met_early(index, count, met):
    done = run_child(TRAIN_FAR_CHILD, index, count, timeout=60)
    assert done.returncode == 0 and "error" not in done.stderr, child_output(done)
    near, far, same = done.stdout.split()
    assert int(near) > 200   # the train met early scatters
    if met:
        assert (int(far), same) == (int(near), "True")
    else:
        assert int(far) == 200


# The train of the report: 10^17 pulses 30 mm/c apart, the bunch meeting pulse 10^16.
def test_a_train_met_at_pulse_ten_to_the_16_scatters_in_bounded_time():
    source = TRAIN_FAR_CHILD.replace("hlv.cvar.s / 32.0", "hlv.cvar.s / 30.0").replace("-32.0 * i", "-3e17")
    done = run_child(source, 0, 10**17, timeout=60)
    assert done.returncode == 0 and "error" not in done.stderr, child_output(done)
    assert int(done.stdout.split()[1]) > 200


# --- settings a run cannot scatter with -------------------------------------------------------

@pytest.mark.parametrize("settings, refusals", [
    ({"wavelength": 0.0}, ["wavelength = 0 nm is no wavelength; it must be positive and finite."]),
    ({"wavelength": -1030.0}, ["wavelength = -1030 nm is no wavelength; it must be positive and finite."]),
    ({"wavelength": math.nan}, ["wavelength = nan nm is no wavelength; it must be positive and finite."]),
    ({"wavelength": math.inf}, ["wavelength = inf nm is no wavelength; it must be positive and finite."]),
    ({"M2": math.inf}, ["M2 = inf is no beam quality; it must be positive and finite."]),
    ({"M2": 0.0}, ["M2 = 0 is no beam quality; it must be positive and finite."]),
    ({"M2": -1.0}, ["M2 = -1 is no beam quality; it must be positive and finite."]),
    ({"M2x": -1.0, "M2y": 1.0}, ["M2x = -1 is no beam quality; it must be positive and finite."]),
    ({"M2y": math.nan, "M2x": 0.0}, ["M2x = 0 is no beam quality; it must be positive and finite."]),
    ({"rep_frequency": 1e3, "number_of_pulses": 0},
     ["number_of_pulses = 0 makes no train at rep_frequency = 1000 Hz; it must be at least 1 "
      "(rep_frequency 0: a single pulse)."]),
    ({"rep_frequency": 1e-300, "number_of_pulses": 5},
     ["rep_frequency = 1e-300 Hz puts the pulses inf mm/c apart; the period must be finite "
      "(rep_frequency 0: a single pulse)."]),
    ({"rep_frequency": math.nan, "number_of_pulses": 5},
     ["rep_frequency = nan Hz puts the pulses nan mm/c apart; the period must be finite "
      "(rep_frequency 0: a single pulse)."]),
    ({"tLaser_IP": math.inf}, ["tLaser_IP = inf mm/c is no time; it must be finite (NaN: taken from the beam)."]),
    ({"tLaser_IP": -math.inf}, ["tLaser_IP = -inf mm/c is no time; it must be finite (NaN: taken from the beam)."]),
    ({"Nmin": math.nan}, ["Nmin = nan is no photon weight; it must be a number (0: every photon is kept)."]),
    ({"wavelength": 0.0, "M2": -1.0, "Nmin": math.nan},   # each on its own line
     ["wavelength = 0 nm is no wavelength; it must be positive and finite.",
      "M2 = -1 is no beam quality; it must be positive and finite.",
      "Nmin = nan is no photon weight; it must be a number (0: every photon is kept)."]),
])
def test_a_setting_the_pulses_cannot_scatter_with_refuses_the_run_by_name(capfd, settings, refusals):
    l = laser(**settings)
    kept = (l.tLaser_IP, l.M2x, l.M2y, l.Rx)
    line = hlv.Lattice()
    line.append(l)
    bunch = electrons(10)
    out = line.track(bunch)
    expected = "".join(f"error: LaserBeam(): {r}\n" for r in refusals) + "error: tracking is interrupted\n"
    assert capfd.readouterr().err == expected
    columns = "%x %xp %y %yp %t %Pc"
    assert out.S == 0.0 and np.array_equal(out.get_phase_space(columns), bunch.get_phase_space(columns))
    after = (l.tLaser_IP, l.M2x, l.M2y, l.Rx)
    assert all(a == b or (math.isnan(a) and math.isnan(b)) for a, b in zip(after, kept))


# The settings next to those refused still run: a beam quality set in one plane only, a
# single pulse at a rate of one in 1e300 years, a train of one pulse, photons of any weight,
# nearly the largest count of photons a double holds (spread over a spot of 1e143 mm).
@pytest.mark.parametrize("settings", [
    {"M2x": 1.5},
    {"pulse_energy": 3.46e292, "R": 1e143},
    {"rep_frequency": 1e-290, "number_of_pulses": 5},
    {"rep_frequency": 1e3, "number_of_pulses": 1},
    {"Nmin": -math.inf},
    {"wavelength": 1e-3},
])
def test_settings_next_to_the_refused_ones_scatter(capfd, settings):
    line = hlv.Lattice()
    line.append(laser(**settings))
    out = line.track(electrons(50))
    assert "error" not in capfd.readouterr().err
    assert len(out) > 50


# --- pulses of more photons than a crossing can count -------------------------------------------
#
# Below the largest count of photons a double holds (3.467e292 mJ at 1030 nm), a pulse of
# 1 ps packed into a spot of 5 um makes a single 1 GeV electron's chance of scattering in
# its reach overflow: the steps that resolve it and the photons it would store are no
# counts.  At 0.99 of the limit such a crossing once ran for ever (with weighted events;
# event by event too, the photons it stores); from half the limit on it warned of "inf"
# photons and ran on.  Each is refused by name when the run starts, the bunch as it was; a
# spot of 5 mm scatters at 0.5 of the limit, as the settings next to the refused ones do.

MOST_PHOTONS_CHILD = """
import math
import sys
import numpy as np
import Halvetra as hlv
from interrupt_script import cap_address_space

share, R, K = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
l = hlv.LaserBeam(1.0)
l.set_position(0.5)
l.set_direction(0, 0, -1)
l.R, l.pulse_length = R, 1.0
l.pulse_energy = share * sys.float_info.max / 6241509074460763.0 * (1239.8419843320025 / 1030.0)
l.min_number_of_gammas_per_slice = K
line = hlv.Lattice()
line.append(l)
M = np.zeros((1, 6))
M[0, 5] = 1000.0
cap_address_space(500 << 20)
out = line.track(hlv.Bunch6d(0.51099895, 1.0, -1.0, M))
print(out.size(), out.get_phase_space("%x %xp %y %yp %t %Pc").tolist() == [M[0].tolist()], math.isnan(l.tLaser_IP))
"""


@pytest.mark.parametrize("share, R, K, steps, photons", [
    (0.99, 0.005, 1, "inf", "inf"),   # ran for ever
    (0.99, 0.005, 0, "21", "inf"),
    (0.5, 0.005, 1, "inf", "inf"),    # the first to warn of inf photons
    (0.98, 5.0, 0, "21", "inf"),
])
def test_a_pulse_of_more_photons_than_a_crossing_can_count_refuses_the_run_by_name(share, R, K, steps, photons):
    done = run_child(MOST_PHOTONS_CHILD, share, R, K, timeout=60)
    assert done.returncode == 0 and done.stdout == "1 True True\n", child_output(done)
    mJ = share * most_mJ(1030.0)
    assert done.stderr == (f"error: LaserBeam(): pulse_energy = {mJ:g} mJ puts so many photons in the pulse's reach "
                           f"that this crossing would take {steps} steps (the recommended nsteps) and store {photons} "
                           f"photons, more than a count can hold; it must be lower.\n"
                           "error: tracking is interrupted\n"), child_output(done)


# --- pulses of a train just closer and just farther than their reach ---------------------------
#
# A pulse scatters within 5 rms lengths of its centre (Gaussian) or over its whole length
# (flat top of half-length |pulse_length|): pulses of a train must be at least twice that
# far apart, or their photons pile onto the same particles.

@pytest.mark.parametrize("pulse_ps, reach", [(5.0, 10 * 5.0 * C_MM_PER_PS), (-5.0, 2 * 5.0 * C_MM_PER_PS)],
                         ids=["Gaussian", "flat top"])
@pytest.mark.parametrize("apart", [0.99, 1.01])
def test_pulses_of_a_train_closer_than_their_reach_are_refused_and_farther_ones_run(capfd, pulse_ps, reach,
                                                                                   apart):
    spacing = apart * reach   # mm/c
    l = laser(pulse_length=pulse_ps, rep_frequency=hlv.cvar.s / spacing, number_of_pulses=3, tLaser_IP=500.0)
    l.set_direction(0, 0, -1)
    line = hlv.Lattice()
    line.append(l)
    out = line.track(electrons(50, st=spacing))
    err = capfd.readouterr().err
    if apart < 1:
        assert err.startswith(f"error: LaserBeam(): at rep_frequency = {hlv.cvar.s / spacing:g} Hz the pulses of "
                              f"the train, {spacing:g} mm/c apart, overlap: each reaches over {reach:g} mm/c")
        assert err.endswith("\nerror: tracking is interrupted\n") and len(out) == 50
    else:
        assert "error" not in err and len(out) > 50


# --- Ctrl-C and memory in crossings that make many photons per particle ------------------------

MANY_PHOTONS_CHILD = """
import sys
import numpy as np
import Halvetra as hlv

class Ready(hlv.UserElement):
    def track(self, bunch):
        print("ready", flush=True)

form, threads = sys.argv[1], int(sys.argv[2])
hlv.cvar.number_of_threads = threads
l = hlv.LaserBeam(1.0)
l.set_position(0.5)
l.R = 0.02
n = 300
if form == "weighted":        # 1000 weighted events per particle and step: half a minute
    l.min_number_of_gammas_per_slice = 1000
elif form == "one step":      # 2^31 - 1 weighted events in each particle's first step
    l.min_number_of_gammas_per_slice = 2**31 - 1
elif form == "event by event":   # thousands of events in a step, until the particle stops
    l.pulse_energy = 1e10
elif form == "busy worker":   # a first block that the pulse misses: the calling thread,
    l.min_number_of_gammas_per_slice = 2**31 - 1   # which takes it, is soon out of blocks
    l.set_nsteps(201)
    n = 4096
rng = np.random.default_rng(2)
M = np.zeros((n, 10))
M[:, 0], M[:, 2], M[:, 4] = 0.005 * rng.standard_normal((3, n))
M[:, 5], M[:, 6], M[:, 7], M[:, 8], M[:, 9] = 1000.0, 0.51099895, -1.0, 1.0, np.arange(n)
if form == "busy worker":
    M[:2048, 0] += 10.0
line = hlv.Lattice()
line.append(Ready(0.0))
line.append(l)
try:
    line.track(hlv.Bunch6d(M))
    print("not interrupted")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


# Ctrl-C half a second into the crossing ends the run within a second, however many
# events a particle's step makes and whichever thread is making them.
@pytest.mark.parametrize("form, threads", [("weighted", 1), ("one step", 1), ("event by event", 1),
                                           ("one step", 4), ("busy worker", 4)])
def test_ctrl_c_stops_a_crossing_that_makes_many_photons_per_particle(form, threads):
    lines, err = lines_after_sigint(["-c", MANY_PHOTONS_CHILD, form, str(threads)], after=0.5, timeout=1.5,
                                    not_interrupted="the crossing was not interrupted within a second")
    assert lines == ["KeyboardInterrupt"], err


OUT_OF_MEMORY_CHILD = """
import numpy as np
import Halvetra as hlv
from interrupt_script import cap_address_space

hlv.cvar.number_of_threads = 1
l = hlv.LaserBeam(1.0)
l.set_position(0.5)
l.R = 0.02
l.min_number_of_gammas_per_slice = 2**31 - 1   # photons without end in the first step
line = hlv.Lattice()
line.append(l)
M = np.zeros((20, 6))
M[:, 5] = 1000.0
cap_address_space(300 << 20)
try:
    line.track(hlv.Bunch6d(0.51099895, 20.0, -1.0, M))
    print("no error")
except MemoryError as e:
    print("MemoryError:", e)
line[0].min_number_of_gammas_per_slice = 1
print("next run:", len(line.track(hlv.Bunch6d(0.51099895, 20.0, -1.0, M))) > 20)
"""


# Memory running out in a crossing is no failure of the user's code: the run raises
# MemoryError, and the next one works.
def test_memory_running_out_in_a_crossing_is_named_as_such():
    done = run_child(OUT_OF_MEMORY_CHILD, timeout=120)
    assert done.returncode == 0, child_output(done)
    assert done.stdout.splitlines() == ["MemoryError: out of memory in method 'Lattice_track'", "next run: True"], \
        child_output(done)
    assert "UserElement" not in done.stderr and "interrupted" not in done.stderr, child_output(done)


# --- a crossing that would fill the memory says so before it starts ---------------------------
#
# 1 GeV/c electrons meet a pulse of R = 5 um head-on at its focus (test_laser.tight_focus).
# With weighted events each electron stores min_number_of_gammas_per_slice photons in every
# step in which it is within the pulse's reach: 5 J of 10 ps, 2151 steps.  The child is
# held to `cap` MB beyond what it holds, so that a run that goes on after the warning ends
# with MemoryError.  Its lines are looked for wherever they come: the library's go through
# the C library's buffer of standard output, the child's own through Python's, and which
# reaches the pipe first depends on how each is buffered.

MEMORY_CHILD = """
import sys
import Halvetra as hlv
from interrupt_script import cap_address_space
from test_laser import ME, gaussian_rows, tight_focus


def peak_memory():
    # bytes: the process's own high-water mark of resident memory
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


n, sx, mJ, ps, K, cap = (int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]),
                         int(sys.argv[6]))
l = tight_focus((0, 0, -1), ps, R=0.005)
l.pulse_energy, l.min_number_of_gammas_per_slice = mJ, K
line = hlv.Lattice()
line.append(l)
bunch = hlv.Bunch6d(ME, float(n), -1.0, gaussian_rows(n, sx, 0.3 if sx else 0.0))
cap_address_space(cap << 20)
before = peak_memory()
try:
    out = line.track(bunch)
    after = peak_memory()
    print("bytes per photon", (after - before) / (out.size() - n))
except MemoryError:
    print("MemoryError")
"""


def memory_child(n, sx, mJ, ps, K, cap=300):
    done = run_child(MEMORY_CHILD, n, sx, mJ, ps, K, cap, timeout=120)
    assert done.returncode == 0, child_output(done)
    return done


def child_line(pattern, done):
    """The match of `pattern` with a whole line of the child's standard output."""
    found = re.search(pattern, done.stdout, re.MULTILINE)
    assert found, child_output(done)
    return found


def steps_in_reach(rows, l, steps):
    """The (electron, step) pairs of a crossing in `steps` steps whose middles lie within the
    pulse's reach, 5 rms lengths along the axis and 5 spot sizes across, the spot widening
    as R sqrt(1 + (s/zR)^2) from the focus: rows without slopes, head-on along -z.  The
    crossing runs over the stretch of z where they meet the pulse within its reach."""
    beta = GEV / math.hypot(ME, GEV)
    reach = 5 * abs(l.pulse_length) * C_MM_PER_PS   # mm
    z_L, zR, k = 1000 * l.get_position(), l.get_zR(), -beta / (1 + beta)
    tau = z_L / beta + rows[:, 4]   # when a pulse centre passing the focus meets them there
    z0 = max(0.0, z_L + k * (tau.max() - l.tLaser_IP + reach))
    z1 = min(1000 * l.length, z_L + k * (tau.min() - l.tLaser_IP - reach))
    z = z0 + (np.arange(steps) + 0.5) * (z1 - z0) / steps
    s = z_L - z                                          # from the focus along the axis
    zeta = s - (rows[:, 4, None] + z / beta - l.tLaser_IP)   # from the pulse centre
    w2 = 25 * l.R**2 * (1 + (s / zR)**2)
    inside = (np.abs(zeta) < reach) & (rows[:, 0, None]**2 < w2) & (rows[:, 2, None]**2 < w2)
    return np.count_nonzero(inside)


@pytest.fixture(scope="module")
def bytes_per_photon():
    """Peak memory over photons stored, measured in a crossing of 250 electrons that stores
    5.4e5 photons (150 MB)."""
    done = memory_child(250, 0.0, 5000.0, 10.0, 1, cap=2000)
    return float(child_line(r"^bytes per photon (\S+)$", done).group(1))


WARNING = re.compile(r"warning: LaserBeam\(\): this crossing is expected to store (\S+) photons, (\S+) GB of "
                     r"memory until it ends, on top of the bunch's own; (.*)\n")


# The warning comes above 1 GB: 1200 electrons on the axis store 2.6e6 photons, 0.73 GB,
# and three times as many with three photons a step.
@pytest.mark.parametrize("n, sx, mJ, ps, K, warned", [
    (5000, 0.0, 5000.0, 10.0, 1, True),     # 1.08e7 photons, 3 GB
    (1200, 0.0, 5000.0, 10.0, 1, False),
    (1200, 0.0, 5000.0, 10.0, 3, True),
    (5000, 0.0, 5000.0, 10.0, 0, False),    # event by event, 1.2e4 photons
    (256, 0.02, 5000.0, 1.0, 50, True),     # a bunch 4 times wider than the spot, 50 photons a step
    (250000, 0.0, 10000.0, 1.0, 0, True),   # event by event, 4.6e6 photons
])
def test_a_crossing_that_would_fill_the_memory_says_so_before_it_starts(bytes_per_photon, n, sx, mJ, ps, K,
                                                                         warned):
    done = memory_child(n, sx, mJ, ps, K)
    rows = gaussian_rows(n, sx, 0.3 if sx else 0.0)
    l = tight_focus((0, 0, -1), ps, R=0.005)
    l.pulse_energy = mJ
    events = n * overlap_yield(rows if sx else rows[:1], l)   # the photons scattered, recoil left out
    if K:
        steps = int(child_line(r"^info: LaserBeam\(\) automatically set nsteps = (\d+)\.$", done).group(1))
        expected = K * steps_in_reach(rows, l, steps)
    else:
        expected = events
    found = WARNING.search(done.stderr)
    if not warned:
        assert expected * bytes_per_photon < 0.8e9 and found is None, child_output(done)
        return
    assert expected * bytes_per_photon > 1.1e9 and found, child_output(done)
    stored, GB, remedy = float(found.group(1)), float(found.group(2)), found.group(3)
    assert stored == pytest.approx(expected, rel=0.03)
    assert GB == pytest.approx(stored * bytes_per_photon / 1e9, rel=0.15)
    if K:
        ebe = re.fullmatch(r"event by event \(min_number_of_gammas_per_slice = 0\) it would store (\S+) \((\S+) GB\)\.",
                           remedy)
        assert ebe, remedy
        assert float(ebe.group(1)) == pytest.approx(events, rel=0.02)
    else:
        assert remedy == "only a higher Nmin or fewer macro-particles would store fewer."
    assert "MemoryError" in done.stdout.splitlines(), child_output(done)
