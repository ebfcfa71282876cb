"""Collective effects act only at kicks: along S at the step count of the element (or of
the lattice, for its own effects), in a volume every cfx_dt_mm.  Effects that no count
will apply are pointed out by one warning per run, which names the setting that turns
them on."""
import numpy as np
import pytest

import Halvetra as hlv

ELEMENT = ("warning: element 'D1' holds collective effects but no collective-effect step count, so this run "
           "never applies them: Element::set_cfx_nsteps(N) turns their kicks on.\n")
LATTICE = ("warning: Lattice: the lattice's own collective effects have no collective-effect step count, so this "
           "run never applies them: Lattice::set_cfx_nsteps(N) turns their kicks on.\n")
VOLUME = ("warning: Volume::track(): {} holds collective effects but cfx_dt_mm = 0 mm/c gives them no kicks, so "
          "this run never applies them: a cfx_dt_mm other than 0 (of the volume, or of the TrackingOptions of "
          "the run) turns their kicks on.\n")
PROTON = 938.272
P150 = np.sqrt(150.0 * (150.0 + 2 * PROTON))   # MeV/c of 150 MeV protons


def wake():
    return hlv.ShortRangeWakefield(0.004, 0.0083, 0.0105)


def line_of(middle):
    """Three elements D0, D1, D2: drifts, or D1 the given one."""
    line = hlv.Lattice()
    for k in range(3):
        d = middle() if k == 1 and middle else hlv.Drift(0.5)
        d.set_name("D%d" % k)
        line.append(d)
    return line


def electrons():
    """1 nC at 1 GeV/c, 0.3 mm long."""
    M = np.zeros((200, 6))
    M[:, 4], M[:, 5] = np.linspace(-0.9, 0.9, 200), 1000.0
    return hlv.Bunch6d(hlv.electronmass, 6.241509074460763e9, -1.0, M)


def on_d1(line):
    line[1].add_collective_effect(wake())


def water():
    return hlv.Absorber(0.05, "water")


SETUPS = {
    "an element's wake, no count": (None, [on_d1], ELEMENT),
    "an element's wake, the lattice's count": (None, [on_d1, lambda l: l.set_cfx_nsteps(2)], ELEMENT),
    "an absorber's matter, its count set to 0": (water, [lambda l: l[1].set_cfx_nsteps(0)], ELEMENT),
    "the lattice's own wake, no count": (None, [lambda l: l.add_collective_effect(wake())], LATTICE),
    "the lattice's own wake, distributed counts": (
        None, [lambda l: l.add_collective_effect(wake()), lambda l: l.distribute_cfx_nsteps(6)], LATTICE),
    "an element's wake and count": (None, [on_d1, lambda l: l[1].set_cfx_nsteps(4)], ""),
    "the lattice's own wake and count": (
        None, [lambda l: l.add_collective_effect(wake()), lambda l: l.set_cfx_nsteps(2)], ""),
    "an absorber as it comes": (water, [], ""),
    "counts without effects": (None, [lambda l: l.distribute_cfx_nsteps(6)], ""),
}


@pytest.mark.parametrize("middle, setup, warning", SETUPS.values(), ids=SETUPS.keys())
def test_effects_no_count_applies_are_pointed_out_once_per_run(middle, setup, warning, capfd):
    line = line_of(middle)
    for step in setup:
        step(line)
    outer = hlv.Lattice()
    outer.append_ref(line)          # the same warning from a line nested in another
    bunch = electrons()
    for tracked in (line, outer):
        capfd.readouterr()
        for _ in range(2):
            tracked.track(bunch)
        assert capfd.readouterr().err == 2 * warning


def test_a_wake_without_kicks_changes_nothing_and_says_so(capfd):
    """The short-range wake of the README on a 2 m drift: 1 nC loses about a MeV with ten
    kicks, and nothing without them."""
    losses = []
    for n in (0, 10):
        section = hlv.Drift(2.0)
        section.set_name("D1")
        section.set_cfx_nsteps(n)
        section.add_collective_effect(wake())
        line = hlv.Lattice()
        line.append(section)
        capfd.readouterr()
        out = line.track(electrons())
        losses.append(1000.0 - out.get_phase_space("%Pc").mean())
        assert capfd.readouterr().err == ("" if n else ELEMENT)
    assert losses[0] == 0.0 and losses[1] > 0.5


def volume_with(element, name):
    v = hlv.Volume()
    element.set_name(name)
    v.add(element, 0, 0, 0)
    v.dt_mm = 1.0
    return v


def water_in_a_volume():
    return volume_with(hlv.Absorber(0.05, "water"), "water"), "element 'water'"


def wake_on_an_element():
    d = hlv.Drift(0.5)
    d.add_collective_effect(wake())
    return volume_with(d, "D1"), "element 'D1'"


def wake_of_the_volume():
    v = volume_with(hlv.Drift(0.5), "D1")
    v.add_collective_effect(wake())
    return v, "the volume"


def protons():
    rows = np.zeros((100, 6))
    rows[:, 5] = P150
    return hlv.Bunch6d(PROTON, 1.0, 1.0, rows)


@pytest.mark.parametrize("make", [water_in_a_volume, wake_on_an_element, wake_of_the_volume])
def test_a_volume_whose_effects_get_no_kicks_says_so_once_per_run(make, capfd):
    """5 cm of water slow 150 MeV protons by some 29 MeV at cfx_dt_mm = 1 mm/c (for one run,
    or set on the volume), and not at all at 0."""
    v, named = make()
    capfd.readouterr()
    for _ in range(2):
        out = v.track(protons())
    assert capfd.readouterr().err == 2 * VOLUME.format(named)
    K = out.get_phase_space("%K")
    assert np.all(np.abs(K - 150.0) < 1e-9)
    options = hlv.TrackingOptions()
    options.cfx_dt_mm = 1.0
    out = v.track(protons(), options)
    assert capfd.readouterr().err == ""
    if make is water_in_a_volume:
        assert out.get_phase_space("%K").mean() < 140.0
    v.cfx_dt_mm = 1.0
    v.track(protons())
    assert capfd.readouterr().err == ""
