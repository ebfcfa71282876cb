"""Beam lines along S from Python: building, tracking, tables, lost particles, offsets,
views, and elements that outlive their lattice."""
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import Halvetra as hlv
from gate import Gate

PROTON = 938.27208816


def drift(L):
    return hlv._TestingElement(L)


def line(*lengths):
    lattice = hlv.Lattice()
    for L in lengths:
        lattice.append(drift(L))
    return lattice


def bunch(*rows):
    """Protons at 1 GeV/c, one per (x, xp, y, yp)."""
    M = np.array([[x, xp, y, yp, 0.0, 1000.0] for x, xp, y, yp in rows], dtype=float)
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def test_ten_drifts_move_one_mrad_to_ten_mm():
    lattice = line(*[1.0] * 10)
    given = bunch((0, 1, 0, 0))
    out = lattice.track(given)
    assert out.get_phase_space("%x")[0, 0] == pytest.approx(10.0, abs=1e-12)
    assert given.get_phase_space("%x")[0, 0] == 0.0  # the caller's bunch is not changed
    table = lattice.get_transport_table()
    assert table.shape == (11, 5)  # the incoming beam and one row per element
    assert table[-1, 1] == pytest.approx(10.0, abs=1e-12)


def test_a_train_of_three_bunches_gives_a_three_dimensional_table():
    lattice = line(1.0, 2.0)
    out = lattice.track(hlv.Beam(3, bunch((0, 1, 0, 0)), 100.0))
    assert len(out) == 3
    assert lattice.get_transport_table("%S %mean_x").shape == (3, 3, 2)


def test_btrack_returns_to_the_start():
    lattice = line(6.0, 1.0, 3.0)
    back = lattice.btrack(lattice.track(bunch((1, 2, -1, 0.5))))
    np.testing.assert_allclose(back.get_phase_space("%x %xp %y %yp"), [[1, 2, -1, 0.5]], atol=1e-12)


def test_edits_between_two_runs_show_in_the_second():
    """A line keeps what it plans its runs by from one run to the next (its drifts' lengths
    among it): an appended drift, lengths changed by a visitor and one set directly each
    show in the run after them."""
    class Lengthen(hlv.UserVisitor):
        def visit(self, element):
            if isinstance(element, hlv.Drift):
                element.set_length(2.0 * element.get_length())

    lattice = hlv.Lattice()
    for _ in range(5):
        lattice.append(hlv.Drift(1.0))
    lattice.set_tt_nsteps(0)
    given = bunch((0, 1, 0, 0))   # 1 mrad: x [mm] is the length crossed [m]
    edits = [(lambda: None, 5.0), (lambda: lattice.append(hlv.Drift(0.5)), 5.5),
             (lambda: lattice.accept(Lengthen()), 11.0), (lambda: lattice[0].set_length(3.0), 12.0)]
    for edit, x in edits:
        edit()
        for _ in range(2):
            assert lattice.track(given).get_phase_space("%x")[0, 0] == pytest.approx(x, abs=1e-12)


def test_append_stores_a_clone_and_append_ref_the_element_itself():
    d = drift(1.0)
    lattice = hlv.Lattice()
    lattice.append(d)
    lattice.append_ref(d)
    d.set_name("mine")
    assert lattice[0].get_name() == ""
    assert lattice[1].get_name() == "mine"
    assert [e.get_length() for e in lattice] == [1.0, 1.0]  # iteration ends with IndexError


def test_a_lattice_cannot_contain_itself(capfd):
    a, b = hlv.Lattice(), hlv.Lattice()
    a.append_ref(b)
    b.append_ref(a)
    assert b.size() == 0
    assert "a lattice cannot contain itself" in capfd.readouterr().err


def test_lost_particles_with_where_they_were_lost():
    lattice = line(1.0, 1.0)
    lattice[1].set_aperture(0.001, 0.001, "rectangular")
    lattice.track(bunch((0, 0, 0, 0), (0, 1.5, 0, 0)))  # the second at x = 3 mm at the exit
    lost = lattice.get_lost_particles()
    assert lost.shape == (1, 11)
    assert lost[0, 6] == pytest.approx(2.0)
    assert lattice.get_transport_table("%N")[-1, 0] == 0.5  # the transmission


def test_offsets_read_back_and_round_trip():
    lattice = line(1.0, 1.0)
    lattice[0].set_offsets(0.001, 0, 0)
    np.testing.assert_allclose(lattice.get_elements_offsets()[0], [1, 0, 0, 1, 0, 0, 0], atol=1e-15)
    # Displaced by 1 mm: the particle sits at -1 mm in the element, back at 0 mm after it.
    out = lattice.track(bunch((0, 0, 0, 0)))
    assert out.get_phase_space("%x")[0, 0] == pytest.approx(0.0, abs=1e-12)


def test_set_offsets_from_a_matrix_needs_seven_values():
    lattice = line(1.0)
    e = lattice[0]
    e.set_offsets(0.002, 0, 0)
    with pytest.raises(ValueError, match="at least 7 values .*, got a 1 x 6 matrix"):
        e.set_offsets(np.zeros(6))
    np.testing.assert_allclose(lattice.get_elements_offsets()[0], [2, 0, 0, 1, 0, 0, 0])
    e.set_offsets(np.array([1.0, 2, 3, 1, 0, 0, 0]))
    np.testing.assert_allclose(lattice.get_elements_offsets()[0], [1, 2, 3, 1, 0, 0, 0])


def test_s_positions():
    lattice = line(1.0, 2.0, 3.0)
    second = lattice[1]
    assert (second.get_S("entrance"), second.get_S("center"), second.get_S()) == (1.0, 2.0, 3.0)


def test_a_copy_is_the_parent_of_its_clones():
    lattice = line(1.0, 2.0)
    copy = hlv.Lattice(lattice)
    assert copy[1].get_S("entrance") == 1.0
    copy[1].remove()
    assert (copy.size(), lattice.size()) == (1, 2)


def test_a_view_tracks_its_stretch():
    lattice = line(1, 1, 1, 1, 1)
    view = hlv.Lattice_view(lattice, lattice[1], lattice[3])
    out = view.track(bunch((0, 1, 0, 0)))
    assert out.get_phase_space("%x")[0, 0] == pytest.approx(3.0, abs=1e-12)
    assert view.get_transport_table("%S").shape == (4, 1)


def test_a_view_without_lattice_returns_an_empty_beam(capfd):
    view = hlv.Lattice_view(None, None, None)
    assert "invalid lattice" in capfd.readouterr().err
    assert len(view.track(hlv.Beam(bunch((0, 0, 0, 0))))) == 0


def test_an_element_removed_from_its_lattice_answers_with_errors(capfd):
    lattice = line(1.0, 1.0)
    e = lattice[0]
    e.remove()
    e.remove()  # its lattice holds it no more: nothing happens
    assert lattice.size() == 1
    del lattice
    e.remove()
    e.set_offsets(0.001, 0, 0)
    e.replace_with(drift(1.0))
    e.insert(drift(1.0))
    assert np.isnan(e.get_S())
    err = capfd.readouterr().err
    assert "Element::remove() can be called only for elements placed in a Lattice or in a Volume." in err
    assert "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume." in err
    assert "Element::replace_with() can be called only for elements placed in a Lattice." in err
    assert "Element::insert() can be called only for elements placed in a Lattice." in err


def test_edits_from_another_thread_during_a_run_are_refused(capfd):
    lattice = line(*[0.1] * 5)
    gate = Gate()
    lattice.append_ref(gate)
    lattice.append(drift(0.1))
    results = []
    runner = threading.Thread(target=lambda: results.append(lattice.track(bunch((0, 1, 0, 0)))))
    runner.start()
    try:
        assert gate.entered.wait(30)
        lattice.append(drift(0.1))
        assert lattice.size() == 7   # refused: the run is inside the lattice
    finally:
        gate.open.set()
        runner.join(30)
    assert results[0].get_phase_space("%x")[0, 0] == pytest.approx(0.6, abs=1e-12)
    assert "Lattice::append(): the lattice is being tracked or changed by another call" in capfd.readouterr().err
    lattice.append(drift(0.1))   # the run is over
    assert lattice.size() == 8


def test_assign_copies_the_other_lattice_with_clones():
    a, b = line(1.0), line(2.0, 3.0)
    a.verbosity = 2
    same = a.__assign__(b)
    assert (a.size(), a.get_length(), a.verbosity) == (2, 5.0, 2)
    assert a[0].get_S("entrance") == 0.0 and a[1].get_S("entrance") == 2.0
    a[0].set_name("only in a")
    assert b[0].get_name() == ""
    same.append(drift(1.0))
    assert a.size() == 3
    assert a.__assign__(a).size() == 3


def test_autophase_gives_a_normalised_quadrupole_its_strength_from_the_first_particle():
    lattice = line(1.0)
    lattice.append(hlv.Quadrupole(0.5, float("nan"), 0.8))
    given = bunch((0, 1, 0, 0), (1, 0, 0, 0))
    given_rows = given.get_phase_space()
    assert lattice.autophase(given) == 1000.0          # Pc [MeV/c] of the first particle
    assert lattice.get_quadrupoles()[0].get_strength() == pytest.approx(1000.0 * 0.8 * 0.5)
    assert np.array_equal(given.get_phase_space(), given_rows)   # the caller's bunch is kept
    assert lattice.get_transport_table().shape[0] == 3    # the run's table, as a track leaves it


def test_autophase_of_no_particle_is_nan_and_none_is_refused():
    lattice = line(1.0)
    assert np.isnan(lattice.autophase(hlv.Bunch6d()))
    with pytest.raises(TypeError, match=r"invalid null reference in method 'Lattice_autophase', "
                                        r"argument 2 of type 'Bunch6d const &'"):
        lattice.autophase(None)


def test_autophase_gives_up_the_interpreter_lock_for_the_pool_threads():
    # A field written in Python, sampled from four pool threads: a run that kept the lock
    # would wait for them forever.
    script = textwrap.dedent("""
        import numpy as np
        import Halvetra as hlv

        class UniformB(hlv.UserField):
            def get_field(self, x, y, z, t):
                return np.zeros(3), np.array([0.0, 0.1, 0.0])

        lattice = hlv.Lattice()
        lattice.append(UniformB(1.0))
        hlv.cvar.number_of_threads = 4
        M = np.zeros((200, 6))
        M[:, 5] = 100.0
        print(lattice.autophase(hlv.Bunch6d(938.27208816, 1.0, 1.0, M)))
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert float(run.stdout) == 100.0          # a magnetic field keeps |P|
