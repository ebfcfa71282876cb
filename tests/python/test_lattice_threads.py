"""A lattice run gives the same bits on any number of threads: the phase space, the lost
particles and the transport table, through quadrupoles, bends with edges, a misaligned
element and an aperture that loses particles."""
import os

import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816
P_REF = 2000.0


def fodo(cells=4):
    lattice = hlv.Lattice()
    for _ in range(cells):
        for e in (hlv.Quadrupole(0.5, P_REF, 0.8), hlv.ConstantField(1.0),
                  hlv.SBend(2.0, 0.1, P_REF, 0.05, 0.02, 0.1), hlv.ConstantField(1.0),
                  hlv.Quadrupole(0.5, P_REF, -0.8), hlv.SBend(2.0, 0.1, P_REF)):
            lattice.append(e)
    lattice[3].set_offsets(0.0005, -0.0002, 0.0, 0.01, 0.0, 0.0)
    lattice[7].set_aperture(0.003, 0.003, "circular")
    return lattice


def bunch(n=3001):
    rng = np.random.default_rng(7)
    M = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 0.5, n), rng.normal(0, 1, n),
                         rng.normal(0, 0.5, n), rng.normal(0, 1, n), P_REF * (1 + rng.normal(0, 1e-3, n))])
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def run(threads):
    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = threads
    try:
        lattice = fodo()
        out = lattice.track(bunch())
        return (out.get_phase_space("%x %xp %y %yp %t %Pc"), lattice.get_lost_particles(),
                lattice.get_transport_table("%mean_x %sigma_x %emitt_y %N"))
    finally:
        hlv.cvar.number_of_threads = saved


@pytest.mark.parametrize("threads", sorted({3, hlv.cvar.max_number_of_threads}))
def test_a_lattice_run_is_the_same_on_any_number_of_threads(threads):
    one = run(1)
    assert 0 < len(one[1]) < 3001          # the aperture loses some, not all
    for a, b in zip(one, run(threads)):
        assert a.shape == b.shape
        assert a.tobytes() == b.tobytes()


def test_stretches_give_the_bits_of_the_element_by_element_run(tmp_path):
    # HALVETRA_STRETCHES=0 (read once per process) tracks element by element: the line
    # without table rows, in stretches otherwise, runs in a child process either way.
    import subprocess
    import sys
    script = f"""
import sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
import test_lattice_threads as t
lattice = t.fodo()
lattice.set_tt_nsteps(0)
for k in (8, 9, 10):      # losses in consecutive elements of one stretch
    lattice[k].set_aperture(0.0033, 0.0031, "rectangular")
out = lattice.track(t.bunch())
np.savez(sys.argv[1], phase=out.get_phase_space("%x %xp %y %yp %t %Pc"), lost=lattice.get_lost_particles())
"""
    results = {}
    for mode in ("1", "0"):
        path = tmp_path / f"mode{mode}.npz"
        env = dict(os.environ, HALVETRA_STRETCHES=mode)
        subprocess.run([sys.executable, "-c", script, str(path)], env=env, check=True, timeout=60)
        results[mode] = np.load(path)
    assert 0 < len(results["0"]["lost"]) < 3001
    for key in ("phase", "lost"):
        assert results["1"][key].tobytes() == results["0"][key].tobytes(), key


@pytest.mark.parametrize("threads", sorted({1, 3, hlv.cvar.max_number_of_threads}))
@pytest.mark.parametrize("method", ["track", "btrack"])
def test_a_bunch_tracked_in_place_of_its_copy_gives_the_same_bits(threads, method):
    # A bunch is read by the first element's pass itself; a beam is copied first.
    saved = hlv.cvar.number_of_threads
    hlv.cvar.number_of_threads = threads
    try:
        results = []
        b = bunch(9001)
        before = b.get_phase_space("%x %xp %y %yp %t %Pc").tobytes()
        for argument in (b, hlv.Beam(b)):
            lattice = fodo()
            lattice[0].set_aperture(0.002, 0.002, "rectangular")
            lattice[23].set_aperture(0.002, 0.002, "rectangular")   # the first element backwards
            out = getattr(lattice, method)(argument)
            out = out if isinstance(out, hlv.Bunch6d) else out[0]
            results.append((out.get_phase_space("%x %xp %y %yp %t %Pc"), lattice.get_lost_particles(),
                            lattice.get_transport_table("%mean_x %sigma_x %emitt_y %N")))
    finally:
        hlv.cvar.number_of_threads = saved
    assert 0 < len(results[0][1]) < 9001
    for a, c in zip(*results):
        assert a.shape == c.shape and a.tobytes() == c.tobytes()
    assert b.get_phase_space("%x %xp %y %yp %t %Pc").tobytes() == before
