"""Space charge along S kicks only where a step count is set: an engine given to a lattice
or an element that no count will use, and a lattice's engine left aside by
distribute_sc_nsteps, are each pointed out by one warning per run."""
import numpy as np
import pytest

import Halvetra as hlv

NO_COUNT = ("warning: Lattice: a space-charge engine is set but no space-charge step count, so this run has "
            "no space charge: Lattice::set_sc_nsteps(N) or Lattice::distribute_sc_nsteps(N) turns it on.\n")
LEFT_ASIDE = ("warning: Lattice: the lattice's own space-charge engine is not used: after "
              "Lattice::distribute_sc_nsteps(N) each element kicks with its own engine (Element::set_sc_engine) "
              "or else the default one (SC_engine).\n")
ELEMENT = ("warning: element 'D1' has a space-charge engine but no space-charge step count of its own, so its "
           "engine is not used: Element::set_sc_nsteps(N) turns its kicks on.\n")


def line_of_drifts():
    line = hlv.Lattice()
    for k in range(3):
        d = hlv.Drift(0.5)
        d.set_name("D%d" % k)
        line.append(d)
    return line


def with_lattice_engine(line):
    line.set_sc_engine(hlv.SpaceCharge_P2P())


def with_element_engine(line):
    line[1].set_sc_engine(hlv.SpaceCharge_P2P())


SETUPS = {
    "lattice engine, no count": ([with_lattice_engine], NO_COUNT),
    "lattice engine, distributed count": ([with_lattice_engine, lambda l: l.distribute_sc_nsteps(6)], LEFT_ASIDE),
    "element engine, no count": ([with_element_engine], ELEMENT),
    "element engine, lattice count": ([with_element_engine, lambda l: l.set_sc_nsteps(2)], ELEMENT),
    "lattice engine and count": ([with_lattice_engine, lambda l: l.set_sc_nsteps(2)], ""),
    "element engine and count": ([with_element_engine, lambda l: l[1].set_sc_nsteps(2)], ""),
    "default engine only": ([lambda l: l.set_sc_nsteps(2)], ""),
    "nothing": ([], ""),
}


@pytest.mark.parametrize("setup, warning", SETUPS.values(), ids=SETUPS.keys())
def test_an_engine_no_count_uses_is_pointed_out_once_per_run(setup, warning, capfd):
    line = line_of_drifts()
    for step in setup:
        step(line)
    outer = hlv.Lattice()
    outer.append_ref(line)          # the same warning from a line nested in another
    M = np.zeros((20, 6))
    M[:, 0], M[:, 5] = np.linspace(-1, 1, 20), 10.0
    bunch = hlv.Bunch6d(hlv.electronmass, 1e10, -1.0, M)
    for tracked in (line, outer):
        capfd.readouterr()
        for _ in range(2):
            tracked.track(bunch)
        assert capfd.readouterr().err == 2 * warning
