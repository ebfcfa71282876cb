"""Finding elements of a lattice from Python, walking it with visitors, and misaligning
it with seeded random offsets."""
import math

import numpy as np
import pytest

import Halvetra as hlv


def named(element, name):
    element.set_name(name)
    return element


def nested_line():
    """[D1, L2[Q, D2], D3]; the elements are placed by reference."""
    inner = named(hlv.Lattice(), "L2")
    inner.append_ref(named(hlv.Quadrupole(0.5, 0.1), "Q"))
    inner.append_ref(named(hlv._TestingElement(0.2), "D2"))
    outer = named(hlv.Lattice(), "L1")
    outer.append_ref(named(hlv._TestingElement(1.0), "D1"))
    outer.append_ref(inner)
    outer.append_ref(named(hlv._TestingElement(2.0), "D3"))
    return outer


def names(elements):
    return [e.get_name() for e in elements]


def test_lookup_by_pattern_shapes_its_result():
    line = nested_line()
    assert names(line.get_elements_by_name("*")) == ["D1", "L2", "Q", "D2", "D3"]
    assert names(line.get_elements_by_name("[LQ]*")) == ["L2", "Q"]
    one = line.get_elements_by_name("Q")
    assert isinstance(one, hlv.Quadrupole) and one.get_name() == "Q"
    assert line.get_elements_by_name("nothing") == []
    assert isinstance(line["L2"], hlv.Lattice)
    assert names(line["D?"]) == ["D1", "D2", "D3"]
    with pytest.raises(TypeError):
        line.get_elements_by_name(None)


def test_typed_lists_share_the_tracked_quadrupole():
    line = nested_line()
    quads = line.get_quadrupoles()
    assert [type(q) for q in quads] == [hlv.Quadrupole]
    quads[0].set_strength(0.25)
    assert line["Q"].get_strength() == 0.25
    assert [type(l) for l in line.get_lattices()] == [hlv.Lattice]
    assert line.get_sbends() == [] and line.get_solenoids() == []


def test_seeded_scatters_of_equal_lattices_give_equal_offsets():
    a, b = nested_line(), nested_line()
    hlv.rng_set_seed(12)
    a.scatter_elements(0.1, 0.1, 0.1, 0.2, 0.2, 0.2)
    hlv.rng_set_seed(12)
    b.scatter_elements(0.1, 0.1, 0.1, 0.2, 0.2, 0.2, "center")
    hlv.rng_set_seed(12)
    b.scatter_elements(0.1, 0.1, 0.1, 0.2, 0.2, 0.2)
    offsets = a.get_elements_offsets()
    assert offsets.shape == (5, 7)
    assert np.array_equal(offsets, b.get_elements_offsets())
    a.align_elements()
    assert np.array_equal(a.get_elements_offsets(), np.tile([0, 0, 0, 1, 0, 0, 0], (5, 1)))


def test_misalignment_by_type(capfd):
    line = nested_line()
    line.scatter_elements("quadrupole", 1, 1, 1, 1, 1, 1)
    line.scatter_elements("lattice", 1, 1, 1, 1, 1, 1, "exit")
    moved = np.any(line.get_elements_offsets() != [0, 0, 0, 1, 0, 0, 0], axis=1)
    assert moved.tolist() == [False, True, True, False, False]
    capfd.readouterr()
    line.align_elements("drift")
    assert capfd.readouterr().err == "error: couldn't find elements of type 'drift' in the lattice\n"


def test_walk_visits_the_lattice_then_its_elements():
    line = hlv.Lattice()
    line.append(hlv._TestingElement(1.0))
    line.append(hlv.Quadrupole(0.5, 0.1))
    line.accept(hlv.Visitor())
    line.accept(hlv.ConstVisitor())
    assert hlv.Visitor().should_stop() is False
    assert hlv.ConstVisitor().should_stop() is False
    assert line[1].get_S("entrance") == pytest.approx(1.0)


def test_a_plain_user_visitor_reports_that_visit_must_be_overridden(capfd):
    line = nested_line()
    visitor = hlv.UserVisitor()
    visitor.stop_at(line["Q"])
    line.accept(visitor)
    assert capfd.readouterr().err == "error: UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n"
    assert hlv.UserVisitor().visit(line["Q"]) is None   # the same line again, filtered
    assert visitor.should_stop() is True
    with pytest.raises(TypeError, match="argument 2 of type 'Visitor &'"):
        line.accept(None)
    with pytest.raises(Exception, match="needs an element"):
        visitor.visit(None)
    hlv.Visitor().visit(None)


def test_correctors_are_listed_as_multipoles_too_and_steered_as_a_block():
    line = nested_line()
    line.append_ref(named(hlv.Corrector(0.0, 0.1, 0.2), "C"))
    assert [type(m) for m in line.get_multipoles()] == [hlv.Multipole]
    assert [type(c) for c in line.get_correctors()] == [hlv.Corrector]
    line.set_correctors_strengths(np.array([1.5, -2.5]))   # one row of two
    assert np.allclose(line.get_correctors_strengths(), [[1.5, -2.5]], rtol=1e-15)
    line.vary_correctors_strengths(np.array([[0.5, 0.5]]))
    assert np.allclose(line["C"].get_strength(), [2.0, -2.0], rtol=1e-15)
    line.reset_correctors()
    assert np.array_equal(line.get_correctors_strengths(), [[0.0, 0.0]])
    with pytest.raises(ValueError) as e:
        line.set_correctors_strengths(np.zeros((2, 2)))
    assert str(e.value) == "expected a 2-column matrix with as many rows as correctors in the lattice (1), got a 2 x 2 matrix"


def steering_cell():
    """[Corrector(0), Drift(1), Bpm(0)]."""
    line = hlv.Lattice()
    line.append(hlv.Corrector())
    line.append(hlv.Drift(1.0))
    line.append(hlv.Bpm())
    return line


def rigid_particle(x=0.0, y=0.0):
    """One proton of Pc 299.792458 MeV/c: 1 T mm of corrector turns it by 1 mrad."""
    return hlv.Bunch6d(938.27208816, 1.0, 1.0, np.array([[x, 0.0, y, 0.0, 0.0, 299.792458]]))


def test_response_matrix_of_a_corrector_one_metre_before_a_monitor():
    line = steering_cell()
    line.set_correctors_strengths(np.array([[0.5, -0.25]]))
    before = line.get_correctors_strengths()
    R = line.get_response_matrix(rigid_particle())
    assert R.shape == (2, 2)
    assert np.allclose(R, [[1, 0], [0, -1]], atol=1e-6)
    assert np.array_equal(line.get_correctors_strengths(), before)
    assert np.allclose(line.get_response_matrix(rigid_particle(), 0.1), R, atol=1e-6)

    bunch = rigid_particle(1.0, 2.0)
    line.track(bunch)
    readings = line.get_bpm_readings()
    assert readings.shape == (1, 2)
    line.orbit_correction(R, readings, bunch)
    assert np.array_equal(line.get_correctors_strengths(), before)


def test_orbit_correction_forms_centre_a_linear_orbit():
    bunch = rigid_particle(1.0, -0.5)
    for args in ([], [0.01]):
        line = steering_cell()
        corrected = line.orbit_correction(bunch, *args)
        assert isinstance(corrected, hlv.Bunch6d)
        assert np.allclose(line.get_bpm_readings(), 0.0, atol=1e-9)
    line = steering_cell()
    R = line.get_response_matrix(bunch)
    line.orbit_correction(R, bunch)
    assert np.allclose(line.get_correctors_strengths(), [[-1.0, -0.5]], atol=1e-9)
    line.reset_correctors()
    line.orbit_correction(R, bunch, 1.0)   # every singular value cut
    assert np.array_equal(line.get_correctors_strengths(), [[0.0, 0.0]])


@pytest.mark.parametrize("field, value", [
    (0, math.nan), (4, math.nan), (4, math.inf), (5, math.nan), (5, math.inf), (3, -math.inf),
], ids=["x nan", "t nan", "t inf", "Pc nan", "Pc inf", "yp -inf"])
def test_one_particle_that_is_not_finite_leaves_the_others_steered_as_without_it(field, value):
    """The beam-only correction measures its response on the average of the alive, finite
    particles; the bad one is lost on the way and the others are centred on the monitor.
    One T mm of the corrector turns these protons by 1 mrad, 1 m before the monitor: it
    moves x by 1 mm, y by -1 mm."""
    good = np.array([[1.0, 0.2, -0.5, 0.1, 0.0, 299.792458],
                     [1.2, -0.1, -0.3, 0.0, 1.0, 299.792458],
                     [0.8, 0.0, -0.7, -0.2, -2.0, 299.792458]])
    bad = np.array([0.5, 0.0, 0.5, 0.0, 0.0, 299.792458])
    bad[field] = value
    rows = np.vstack([good[:1], bad, good[1:]])
    line = steering_cell()
    line.orbit_correction(hlv.Bunch6d(938.27208816, 1.0, 1.0, rows))
    at_monitor = good[:, [0, 2]] + good[:, [1, 3]]   # x + xp * 1 m, y + yp * 1 m
    expected = [[-at_monitor[:, 0].mean(), at_monitor[:, 1].mean()]]
    # one step of a correction that is linear to 1e-8 here
    assert np.allclose(line.get_correctors_strengths(), expected, rtol=0, atol=1e-6)
    assert np.allclose(line.get_bpm_readings(), 0.0, rtol=0, atol=1e-6)


def test_a_response_matrix_leaves_out_the_monitors_no_particle_reached(capfd):
    line = steering_cell()
    narrow = hlv.Drift(1.0)
    narrow.set_aperture(0.0005)   # 0.5 mm: a bunch 2 mm off the axis is lost in it
    line.append(narrow)
    line.append(hlv.Bpm())
    capfd.readouterr()
    R = line.get_response_matrix(rigid_particle(2.0, 0.0))
    # rows: x at monitors 0 and 1, then y at monitors 0 and 1
    assert np.allclose(R, [[1, 0], [0, 0], [0, -1], [0, 0]], rtol=0, atol=1e-6)
    assert capfd.readouterr().err == ("error: no particle reached 1 of the 2 beam-position monitors while the "
                                      "response matrix was measured: their rows are 0.\n")
    R = line.get_response_matrix(rigid_particle(math.nan, 0.0))
    assert np.array_equal(R, np.zeros((4, 2)))
    assert capfd.readouterr().err == ("error: no particle reached 2 of the 2 beam-position monitors while the "
                                      "response matrix was measured: their rows are 0.\n")


def test_a_monitor_in_a_volume_counts_the_particles_that_crossed_it(capfd):
    volume = hlv.Volume()
    volume.add(hlv.Bpm(0.0), 0, 0, 0.5)
    line = hlv.Lattice()
    line.append(hlv.Corrector())
    line.append(hlv.Drift(0.5))
    line.append_ref(volume)
    capfd.readouterr()
    assert np.allclose(line.get_response_matrix(rigid_particle(1.0, -0.5)), [[1, 0], [0, -1]], rtol=0, atol=1e-6)
    assert capfd.readouterr().err == ""


def test_monitors_and_their_resolutions():
    line = steering_cell()
    inner = hlv.Lattice()
    inner.append(hlv.Bpm())
    line.append_ref(inner)
    assert [type(b) for b in line.get_bpms()] == [hlv.Bpm, hlv.Bpm]
    assert [type(d) for d in line.get_drifts()] == [hlv.Drift]
    line.set_bpm_resolution(0.5)
    assert np.array_equal(line.get_bpm_resolution(), [[0.5], [0.5]])
    line.set_bpm_resolution(np.array([0.1, 0.2]))
    assert np.array_equal(line.get_bpm_resolution(), [[0.1], [0.2]])
    with pytest.raises(ValueError, match=r"as many values as beam-position monitors in the lattice \(2\), got 3"):
        line.set_bpm_resolution(np.array([1.0, 2.0, 3.0]))
    assert np.array_equal(line.get_bpm_resolution(), [[0.1], [0.2]])
    assert line.get_response_matrix(rigid_particle()).shape == (4, 2)


def test_screens_are_listed_and_their_records_ordered_by_s():
    line = hlv.Lattice()
    line.append(hlv.Screen())
    line.append(hlv.Drift(1.0))
    line.append(hlv.Screen())
    assert [type(s) for s in line.get_screens()] == [hlv.Screen, hlv.Screen]
    line.track(rigid_particle())
    assert [b.S for b in line.get_bunch_at_screens()] == [0.0, 1.0]
