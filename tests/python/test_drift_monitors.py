"""Drifts, monitors and screens from Python."""
import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816


def bunch(*rows):
    """Protons at 1 GeV/c, one per (x, xp, y, yp, t)."""
    M = np.array([[x, xp, y, yp, t, 1000.0] for x, xp, y, yp, t in rows], dtype=float)
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def test_ten_drifts_of_one_metre():
    lattice = hlv.Lattice()
    for _ in range(10):
        lattice.append(hlv.Drift(1.0))
    out = lattice.track(bunch((0, 1, 0, 0, 0)))
    assert out.get_phase_space("%x")[0, 0] == pytest.approx(10.0, abs=1e-9)
    assert lattice.get_transport_table().shape == (11, 5)


def test_a_new_monitor_reads_zero():
    bpm = hlv.Bpm(0.1)
    assert (bpm.get_resolution(), bpm.get_resolution_t(), bpm.get_total_charge()) == (0, 0, 0)
    reading = bpm.get_reading()
    assert reading.shape == (3,)
    assert list(reading) == [0, 0, 0]
    assert bpm.get_reading_t() == 0


def test_a_monitor_reads_the_centre_at_its_middle():
    bpm = hlv.Bpm(1.0)
    lattice = hlv.Lattice()
    lattice.append_ref(bpm)
    lattice.track(bunch((0.5, 2, 1, 0, 0), (1.5, 2, 1, 0, 0)))
    bpm.set_scaling_factor(2, 3)
    np.testing.assert_allclose(bpm.get_reading()[:2], [4.0, 3.0], atol=1e-9)  # (2 mm, 1 mm) scaled
    assert bpm.get_tt_nsteps() == 0


def test_noise_is_drawn_for_each_reading():
    bpm = hlv.Bpm(0.0, 0.1, 0.2)
    assert bpm.get_reading()[0] != bpm.get_reading()[0]


def test_a_screen_records_the_passing_beam():
    screen = hlv.Screen()
    assert screen.get_bunch().size() == 0
    lattice = hlv.Lattice()
    lattice.append(hlv.Drift(1.0))
    lattice.append_ref(screen)
    lattice.track(bunch((0, 1, 0, 0, 0), (0, 0, 0, 0, 4)))
    recorded = screen.get_bunch()
    assert recorded.size() == 2
    np.testing.assert_allclose(recorded.get_phase_space("%x")[:, 0], [1.0, 0.0], atol=1e-9)
    assert len(screen.get_beam()) == 1


def test_a_screen_takes_no_argument():
    with pytest.raises(TypeError):
        hlv.Screen(1)


def test_a_screen_time_window_around_the_first_mean_time():
    screen = hlv.Screen()
    screen.set_time_window(2.0)
    lattice = hlv.Lattice()
    lattice.append_ref(screen)
    lattice.track(bunch((0, 0, 0, 0, 0), (0, 0, 0, 0, 1.5), (0, 0, 0, 0, 3)))  # t0 = 1.5
    assert screen.get_bunch().size() == 1


@pytest.mark.parametrize("bad", [(0, 0, 0, 0, float("nan")), (0, 0, 0, 0, float("-inf")), (float("nan"), 0, 0, 0, 9)])
def test_a_particle_that_is_not_finite_leaves_the_screen_time_as_without_it(bad):
    """The screen's t0 is the mean time of the finite particles: 1.5, as without the bad one."""
    screen = hlv.Screen()
    screen.set_time_window(2.0)
    lattice = hlv.Lattice()
    lattice.append_ref(screen)
    lattice.track(bunch((0, 0, 0, 0, 0), (0, 0, 0, 0, 1.5), bad, (0, 0, 0, 0, 3)))
    assert screen.get_t0() == 1.5
    assert screen.get_bunch().get_phase_space("%t").tolist() == [[1.5]]


def test_a_lattice_lists_its_monitors_and_screen_records():
    lattice = hlv.Lattice()
    assert lattice.get_nbpms() == 0
    assert lattice.get_bpm_resolution().shape == (0, 1)
    assert lattice.get_bunch_at_screens() == [] and lattice.get_beam_at_screens() == []
    nested = hlv.Lattice()
    nested.append(hlv.Bpm(0.0, 0.02))
    nested.append(hlv.Screen())
    lattice.append(hlv.Screen())
    lattice.append(hlv.Drift(2.0))
    lattice.append(nested)
    assert lattice.get_nbpms() == 1
    np.testing.assert_array_equal(lattice.get_bpm_resolution(), [[0.02]])
    lattice.track(bunch((0, 1, 0, 0, 0)))
    bunches = lattice.get_bunch_at_screens()
    assert [b.S for b in bunches] == [0.0, 2.0]
    assert bunches[1].get_phase_space("%x")[0, 0] == pytest.approx(2.0, abs=1e-9)
    assert [len(b) for b in lattice.get_beam_at_screens()] == [1, 1]
