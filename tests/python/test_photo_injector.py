"""The photo-injector job of examples/photo_injector.py on a small scale: the gun against
the transit-time formula, the solenoid against emittance conservation, the PIC engine
against the direct sum near the cathode, and one thread against all of them."""
import importlib.util
import math
import time
import pathlib

import numpy as np
import pytest

import Halvetra as hlv

_PATH = pathlib.Path(__file__).resolve().parents[2] / "examples" / "photo_injector.py"
_spec = importlib.util.spec_from_file_location("photo_injector", _PATH)
pi = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pi)


def fast_electron(energy_MeV=1000.0):
    """An electron so fast that it keeps its phase through the gun (v = c to 1e-7)."""
    return np.array([[0.0, 0.0, 0.0, 0.0, 0.0, energy_MeV, hlv.cvar.electronmass, -1.0, 1.0, 0.0]])


def test_gun_on_crest_gain_is_the_transit_time_integral_in_a_lattice():
    lattice = hlv.Lattice()
    lattice.append(pi.make_gun())          # autophased on its first track
    bunch = hlv.Bunch6d(hlv.cvar.electronmass, 1.0, -1.0, fast_electron()[:, :6])
    P0 = bunch.get_phase_space("%P")[0, 0]
    gain = lattice.track(bunch).get_phase_space("%P")[0, 0] - P0
    assert gain == pytest.approx(pi.gun_energy_gain(), rel=1e-3)


def test_gun_on_crest_gain_is_the_transit_time_integral_in_a_volume():
    probe = hlv.Bunch6dT(fast_electron())
    K0 = probe.get_phase_space("%K")[0, 0]
    _, K = pi.phase_on_crest(pi.make_gun(), probe)
    assert K - K0 == pytest.approx(pi.gun_energy_gain(), rel=1e-3)


def test_the_gun_phased_on_crest_gives_an_electron_from_rest_most_of_the_formula():
    # A slow electron slips in phase: less than the v = c gain, but not far from it.
    phid, K = pi.phase_on_crest(pi.make_gun())
    assert math.isfinite(phid)
    assert 0.9 * pi.gun_energy_gain() < K < pi.gun_energy_gain()


def test_the_crest_found_by_autophase_is_where_the_energy_peaks_over_the_phase():
    # The phase given for t0 = 0 reproduces the probe's energy, and a degree either side
    # of it gives less: the crest of a scan, found in one call.
    gun = pi.make_gun()
    phid, K = pi.phase_on_crest(gun)
    v = pi.make_volume(gun, None, pi.GUN_LENGTH + 0.01)
    assert gun.get_t0() == 0.0
    assert pi.exit_energy(v, pi.reference_electron(), 0.5) == pytest.approx(K, rel=1e-9)
    for step in (-1.0, 1.0):
        gun.set_phid(phid + step)
        assert pi.exit_energy(v, pi.reference_electron(), 0.5) < K


def round_cold_beam(n=500, sigma_mm=1.0, sigma_mrad=0.5, P_MeV=5.0, seed=3):
    """A mono-energetic round beam, each particle with its copies turned by 90, 180 and 270
    degrees about the axis: its x and y moments are equal and uncorrelated exactly, so a
    linear solenoid keeps its projected emittance exactly."""
    rng = np.random.default_rng(seed)
    x, y = rng.normal(0.0, sigma_mm, (2, n))
    xp, yp = rng.normal(0.0, sigma_mrad, (2, n))
    rows = []
    for _ in range(4):
        rows.append(np.column_stack([x, xp, y, yp, np.zeros(n), np.full(n, P_MeV)]))
        x, xp, y, yp = -y, -yp, x, xp
    return hlv.Bunch6d(hlv.cvar.electronmass, 1.0, -1.0, np.vstack(rows))


def test_solenoid_keeps_the_normalised_emittance_of_a_linear_cold_beam():
    # The solenoid's map ends 0.1 m before the exit plane: the beam leaves its field.
    v = pi.make_volume(None, pi.make_solenoid(), pi.SOLENOID_Z + 0.25)
    v.dt_mm = 2.0
    bunch = round_cold_beam()
    before = bunch.get_info()
    after = v.track(bunch).get_info()
    assert after.sigma_x == pytest.approx(before.sigma_x, abs=1.0) and after.sigma_x != before.sigma_x  # it acted
    assert after.emitt_x == pytest.approx(before.emitt_x, rel=1e-3)
    assert after.emitt_y == pytest.approx(before.emitt_y, rel=1e-3)


def rms_growth_near_cathode(engine, N=2000, length=0.02):
    """How much the rms x of a cathode bunch grows in the first centimetres of the gun [mm]."""
    gun = pi.make_gun()
    pi.phase_on_crest(gun)
    v = pi.make_volume(gun, None, length)
    v.dt_mm, v.emission_nsteps = 1.0, 4
    if engine is not None:
        v.set_sc_engine(engine)
        v.sc_dt_mm = 3.0
    bunch = pi.make_bunch(N)
    sigma0 = np.std(bunch.get_phase_space("%X")[:, 0])
    v.track(bunch)
    out = v.get_bunch_at_s1()
    assert out.size() > 0.99 * N
    return np.std(out.get_phase_space("%x")[:, 0]) - sigma0


def test_pic_and_p2p_give_the_same_rms_growth_near_the_cathode():
    # Without a mirror (the direct sum has none), free space: both solve the same problem.
    # Space charge is most of the growth, and the engines agree to 3% of it.
    without = rms_growth_near_cathode(None)
    pic = rms_growth_near_cathode(hlv.SpaceCharge_PIC_FreeSpace(32, 32, 32))
    p2p = rms_growth_near_cathode(hlv.SpaceCharge_P2P())
    assert pic > 4.0 * without
    assert pic == pytest.approx(p2p, rel=0.03)


def test_the_mirror_loses_no_particle_at_emission():
    # The example's engines with and without the cathode mirror: the image charges draw
    # the electrons back towards the cathode, but never back through it.
    gun = pi.make_gun()
    pi.phase_on_crest(gun)
    for mirror in (True, False):
        v = pi.make_volume(gun, None, 0.02)
        v.dt_mm = 1.0
        v.set_sc_engine(pi.space_charge_engine(mirror))
        v.sc_dt_mm = 3.0
        v.track(pi.make_bunch(2000))
        assert v.get_lost_particles().shape[0] == 0, mirror
        assert v.get_bunch_at_s1().size() == 2000, mirror


def small_job():
    gun = pi.make_gun()
    pi.phase_on_crest(gun)
    v = pi.make_volume(gun, pi.make_solenoid(), 0.11)
    v.dt_mm, v.sc_dt_mm, v.tt_dt_mm = 2.0, 10.0, 20.0
    engine = hlv.SpaceCharge_PIC_FreeSpace(16, 16, 16)   # small mesh: the same code, faster
    engine.set_mirror(0.0)
    v.set_sc_engine(engine)
    v.track(pi.make_bunch(300))
    return v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %t %P"), v.get_transport_table(pi.TABLE_FORMAT)


def test_one_thread_and_all_threads_give_identical_results():
    saved = hlv.cvar.number_of_threads
    try:
        hlv.cvar.number_of_threads = 1
        screen1, table1 = small_job()
        hlv.cvar.number_of_threads = hlv.cvar.max_number_of_threads
        screenN, tableN = small_job()
    finally:
        hlv.cvar.number_of_threads = saved
    assert screen1.shape[0] > 250
    np.testing.assert_array_equal(screen1, screenN)
    np.testing.assert_array_equal(table1, tableN)


@pytest.mark.parametrize("verbosity", [0, 1])
def test_progress_line_and_run_timings(capfd, verbosity):
    v = pi.make_volume(pi.make_gun(), None, 0.1)
    v.dt_mm, v.verbosity = 1.0, verbosity
    probe = hlv.Bunch6dT(fast_electron(5.0))
    start = time.perf_counter()
    v.track(probe)
    wall = time.perf_counter() - start
    out = capfd.readouterr().out
    r = v.get_run_timings()
    assert r.steps > 0 and r.field_evaluations >= r.steps
    parts = (r.motion, r.bookkeeping, r.space_charge, r.collective)
    assert all(p >= 0.0 for p in parts) and sum(parts) <= wall
    if verbosity:
        # The last line of the run: the time reached, no particle left inside, seconds.
        assert "tracking in progress, t = " in out and " 0 particles in the volume, " in out
        assert out.split(" particles in the volume, ")[-1].split(" s")[0].replace(".", "").isdigit()
    else:
        assert out == ""
