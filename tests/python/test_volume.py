"""Volumes from Python: building, placing, queries, misalignment, options and the lifetime
of the elements they hold."""
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat

DEFAULTS = {
    "odeint_algorithm": "rk2", "odeint_epsabs": 0.0, "odeint_epsrel": 0.0,
    "backtrack_at_entrance": False, "verbosity": 0, "dt_mm": math.inf, "t_max_mm": math.inf,
    "t_min_mm": -math.inf, "tt_dt_mm": 0.0, "tt_select": "all", "sc_dt_mm": 0.0,
    "cfx_dt_mm": 0.0, "emission_nsteps": 10, "emission_range": 10.0, "wp_dt_mm": 0.0,
    "wp_basename": "watch_beam", "wp_gzip": False,
}


def origin(frame):
    return np.asarray(frame.get_origin()).ravel()


@pytest.mark.parametrize("make", [hlv.TrackingOptions, hlv.Volume])
def test_tracking_options_read_back_their_defaults(make):
    options = make()
    for name, value in DEFAULTS.items():
        assert getattr(options, name) == value, name
        assert getattr(flat, f"TrackingOptions_{name}_get")(options) == value, name


@pytest.mark.parametrize("name, parts", [
    ("odeint_algorithm", ['"leapfrog"', '"rk4"', "refuses the run"]),
    ("odeint_epsabs", ["mm, MeV/c, mm/c", "Both 0, the default"]),
    ("odeint_epsrel", ["no unit"]),
    ("backtrack_at_entrance", ["entrance plane"]),
    ("verbosity", ["Above 0", "at most once a second"]),
    ("dt_mm", ["mm/c", "negative: backwards", "1000 L mm/c", "0 refuses", "2^-40"]),
    ("t_max_mm", ["mm/c", "forward run ends there", "+inf: once no particle is left",
                  "backward run refuses a t_max_mm before the beam's time"]),
    ("t_min_mm", ["mm/c", "backward run ends there",
                  "forward run refuses a t_min_mm after the beam's time (+inf included)"]),
    ("tt_dt_mm", ["mm/c", "0: none", "10^6 rows"]),
    ("tt_select", ['"all_in_volume"', 'any other text: "all"']),
    ("sc_dt_mm", ["mm/c", "0: none", "half kicks"]),
    ("cfx_dt_mm", ["mm/c", "0: none"]),
    ("emission_nsteps", ["(t0max - t0min) / emission_nsteps mm/c"]),
    ("emission_range", ["No unit", "t0min + emission_range R", "ends sooner",
                        "no particle is left between the planes"]),
    ("wp_dt_mm", ["mm/c", "10,000 files"]),
    ("wp_basename", ["base.NNNNNNNN.txt"]),
    ("wp_gzip", ["gzip"]),
])
def test_help_gives_every_tracking_option_its_unit_and_its_rule(name, parts):
    assert set(DEFAULTS) == set(n for n in dir(hlv.TrackingOptions) if not n.startswith("_") and n not in
                                ("this", "thisown"))
    for owner in (hlv.TrackingOptions, hlv.Volume):
        doc = " ".join(getattr(owner, name).__doc__.split())
        for part in parts:
            assert part in doc, (owner, name)


def test_tracking_option_setters_act_on_a_volume():
    v = hlv.Volume()
    flat.TrackingOptions_dt_mm_set(v, 2.5)
    v.odeint_algorithm = "rk9"   # stored as given, judged when tracking starts
    v.wp_gzip = True
    assert flat.TrackingOptions_dt_mm_get(v) == 2.5
    assert v.odeint_algorithm == "rk9" and v.wp_gzip is True
    with pytest.raises(TypeError, match="argument 2 of type 'bool'"):
        flat.TrackingOptions_wp_gzip_set(v, 1)
    with pytest.raises(TypeError):
        hlv.TrackingOptions(1)


def test_a_new_volume_is_empty_at_the_origin():
    v = hlv.Volume()
    assert v.size() == 0 and v.get_length() == 0.0
    for plane in (v.get_s0(), v.get_s1()):
        assert list(origin(plane)) == [0, 0, 0]
        assert list(np.asarray(plane.get_nz()).ravel()) == [0, 0, 1]
    assert list(np.ravel(v.get_static_Efield())) == [0, 0, 0]
    with pytest.raises(TypeError, match="invalid null reference in method 'new_Volume', "
                                        "argument 1 of type 'Volume const &'"):
        hlv.Volume(None)


def test_placing_an_element_moves_the_planes():
    v = hlv.Volume()
    v.add(hlv.Drift(1.0), 0, 0, 2)
    assert origin(v.get_s1()) == pytest.approx([0, 0, 3000])
    assert v.get_length() == pytest.approx(3.0)
    w = hlv.Volume()
    w.add(hlv.Drift(1.0), 0, 0, 2, 0, 0.1, 0)
    assert origin(w.get_s1()) == pytest.approx([0, -99.833, 2995.004], abs=1e-3)
    c = hlv.Volume()
    c.add(hlv.Drift(1.0), 0, 0, 2, "center")
    assert c[0].get_offsets().get_origin().ravel() == pytest.approx([0, 0, 1500])
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        v.add(hlv.Drift(1.0), 0, 0)


def test_an_unknown_reference_is_reported_and_the_entrance_used(capfd):
    v = hlv.Volume()
    v.add(hlv.Drift(1.0), 0, 0, 2, "middle")
    assert "argument 'reference' must be either 'entrance', 'center', or 'exit'" in capfd.readouterr().err
    assert v.size() == 1
    assert v[0].get_offsets().get_origin().ravel() == pytest.approx([0, 0, 2000])


def test_add_dispatches_lattices_volumes_and_elements():
    lattice = hlv.Lattice()
    lattice.append(hlv.Drift(1.0))
    lattice.append(hlv.Bpm(0.0))
    lattice.append(hlv.Quadrupole(0.5, 1000.0, 1.0))
    v = hlv.Volume()
    v.add(lattice, 0, 0, 0)
    assert v.size() == 2 and v.get_nbpms() == 1   # laid out, the monitor apart
    assert [type(v[i]).__name__ for i in range(v.size())] == ["Drift", "Quadrupole"]
    w = hlv.Volume()
    w.add_ref(v, 1, 0, 0, 0, 0, 0, "entrance")
    assert w.size() == 2 and w.get_nbpms() == 1
    assert w.get_drifts()[0].get_offsets().get_origin().ravel() == pytest.approx([1000, 0, 0])
    u = hlv.Volume()
    u.add(v, 0, 0, 0)
    u.add(hlv.Drift(1.0), 0, 0, 5)
    assert u.size() == 3


def test_add_stores_a_copy_and_add_ref_the_object_itself():
    lattice = hlv.Lattice()
    q = hlv.Quadrupole(0.5, 1000.0, 1.0)
    lattice.append_ref(q)
    v = hlv.Volume()
    v.add(q, 0, 0, 0)
    copy = v[0]
    q.set_strength(5.0)
    assert copy.get_strength() != 5.0
    copy.remove()   # the copy belongs to the volume alone
    assert v.size() == 0 and lattice.size() == 1
    v.add_ref(q, 0, 0, 0)
    v[0].set_strength(7.0)
    assert q.get_strength() == 7.0
    q.remove()      # it keeps its lattice as parent: removed from the lattice
    assert lattice.size() == 0 and v.size() == 1


def test_lookup_lists_and_index():
    v = hlv.Volume()
    for z, (e, name) in enumerate([(hlv.Quadrupole(0.2, 1.0), "Q1"), (hlv.Bpm(0.0), "QM"),
                                   (hlv.Corrector(0.1), "C"), (hlv.Quadrupole(0.2, 1.0), "Q2")]):
        e.set_name(name)
        v.add(e, 0, 0, z)
    assert [e.get_name() for e in v.get_elements_by_name("Q*")] == ["Q1", "Q2", "QM"]
    assert v["C"].get_name() == "C"
    assert isinstance(v["QM"], hlv.Bpm)
    assert v.get_elements_by_name("nothing") == []
    assert all(type(m) is hlv.Multipole for m in v.get_multipoles())
    assert [type(b) for b in v.get_bpms()] == [hlv.Bpm]
    assert v.get_ncorrectors() == 1 and v.size() == 3
    for bad in (-1, 3):
        with pytest.raises(IndexError, match="index out of range"):
            v[bad]


def test_results_before_any_run_are_empty():
    v = hlv.Volume()
    assert v.get_lost_particles().shape == (0, 11)
    assert v.get_transport_table_from_screens().shape == (0, 0, 0)
    assert v.get_beam_at_s0().size() == 0
    assert v.get_bunch_at_s1().size() == 0
    assert v.get_beam_at_screens() == [] and v.get_bunch_at_tt_screens() == []


def test_scatter_align_and_offsets_through_the_element(capfd):
    def build():
        v = hlv.Volume()
        v.add(hlv.Quadrupole(0.5, 1.0), 0, 0, 0)
        v.add(hlv.Bpm(0.0), 0, 0, 1)
        return v
    a, b = build(), build()
    hlv.rng_set_seed(5)
    a.scatter_elements(1, 1, 1, 1, 1, 1)
    hlv.rng_set_seed(5)
    b.scatter_elements(1, 1, 1, 1, 1, 1)
    assert a[0].get_offsets().get_origin().ravel() == pytest.approx(b[0].get_offsets().get_origin().ravel(), abs=0)
    a.align_elements("bpm")
    a.align_elements("drift")
    assert "couldn't find elements of type 'drift' in the lattice" in capfd.readouterr().err
    a.align_elements()
    assert a[0].get_offsets().get_origin().ravel() == pytest.approx([0, 0, 0], abs=0)
    q = a[0]
    q.set_offsets(0.001, 0, 0)
    assert q.get_offsets().get_origin().ravel() == pytest.approx([1, 0, 0])


def test_a_lattice_lists_and_counts_what_its_volumes_hold():
    v = hlv.Volume()
    v.add(hlv.Quadrupole(0.5, 1.0), 0, 0, 0)
    v.add(hlv.Bpm(0.0), 0, 0, 1)
    lattice = hlv.Lattice()
    lattice.append(hlv.Bpm(0.0))
    lattice.append_ref(v)
    assert [type(x) for x in lattice.get_volumes()] == [hlv.Volume]
    assert lattice.get_nbpms() == 2 and len(lattice.get_quadrupoles()) == 1
    assert len(lattice.get_elements_by_name("*")) == 2   # names do not enter the volume


def test_assign_makes_a_deep_copy():
    a = hlv.Volume()
    a.add(hlv.Quadrupole(0.5, 1.0), 0, 0, 0)
    b = hlv.Volume()
    result = b.__assign__(a)
    assert isinstance(result, hlv.Volume) and b.size() == 1
    b[0].set_strength(9.0)
    assert a[0].get_strength() == 1.0
    b[0].remove()   # b's own element, in b
    assert b.size() == 0 and a.size() == 1


def test_elements_that_outlive_their_volume_answer_with_errors():
    script = textwrap.dedent("""
        import gc
        import Halvetra as hlv
        v = hlv.Volume()
        v.add(hlv.Quadrupole(0.5, 1.0), 0, 0, 0)
        v.add(hlv.Bpm(0.0), 0, 0, 1)
        q, m = v[0], v.get_bpms()[0]
        other = hlv.Volume(v)
        del v, other
        gc.collect()
        for e in (q, m):
            e.set_offsets(0.001, 0, 0)
            e.get_offsets()
            e.remove()
            e.replace_with(hlv.Drift(1.0))
            e.scatter_element(1, 1, 1, 1, 1, 1)
            assert e.get_S() != e.get_S()
        v = hlv.Volume()
        v.add_ref(q, 0, 0, 0)
        q.remove()
        q.set_offsets(0, 0, 0)
        print("ok")
    """)
    run = subprocess.run([sys.executable, "-X", "dev", "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().endswith("ok")
    assert "Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume." in run.stderr
    assert "Element::remove() can be called only for elements placed in a Lattice or in a Volume." in run.stderr


def test_a_python_field_in_a_volume_is_summed_over_arrays_on_all_threads():
    # The pool's threads call the Python field: the lock must be given up meanwhile (a
    # hang otherwise, hence the subprocess with its time-out).
    script = textwrap.dedent("""
        import numpy as np
        import Halvetra as hlv
        class UniformB(hlv.UserField):
            def get_field(self, x, y, z, t):
                return np.zeros(3), np.array([0.0, 0.5, 0.0])
        v = hlv.Volume()
        v.add_ref(UniformB(1.0), 0, 0, 0, 0, 0, 0.5)   # turned about y: By stays By
        hlv.cvar.number_of_threads = 4
        z = np.linspace(100, 800, 1000)
        E, B = v.get_field(np.zeros_like(z), np.zeros_like(z), z, np.zeros_like(z))
        assert B.shape == (1000, 3) and np.allclose(B[:, 1], 0.5), B[:3]
        print("ok")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().endswith("ok")


def test_visitors_walk_a_volume_and_meet_it_as_one_element_of_a_lattice():
    class Names(hlv.UserVisitor):
        def __init__(self):
            super().__init__()
            self.seen = []

        def visit(self, e):
            self.seen.append(type(e).__name__)

    v = hlv.Volume()
    v.add(hlv.Quadrupole(0.5, 1.0), 0, 0, 0)
    v.add(hlv.Bpm(0.0), 0, 0, 1)
    v.add(hlv.Screen(), 0, 0, 2)
    walk = Names()
    v.accept(walk)
    assert walk.seen == ["Volume", "Quadrupole", "Screen"]   # monitors are not walked
    lattice = hlv.Lattice()
    lattice.append_ref(v)
    walk = Names()
    lattice.accept(walk)
    assert walk.seen == ["Lattice", "Volume"]
    assert lattice.get_bunch_at_screens() == []   # the volume's screens recorded nothing yet


def test_none_and_the_volume_itself_are_refused(capfd):
    v = hlv.Volume()
    for place in (v.add, v.add_ref):
        place(None, 0, 0, 0)
        place(v, 0, 0, 0, 0, 0, 0, "center")
    assert v.size() == 0
    err = capfd.readouterr().err
    assert "an empty element cannot be placed" in err and "a volume cannot contain itself" in err


def _lattice_in_volume():
    """L = [drift], laid by reference in V."""
    L, V = hlv.Lattice(), hlv.Volume()
    L.append(hlv.Drift(1.0))
    V.add_ref(L, 0, 0, 0)
    return L, V


def _close_directly():
    L, V = _lattice_in_volume()
    return L, lambda: L.append_ref(V), "a lattice cannot contain itself"


def _close_other_order():
    L, V = hlv.Lattice(), hlv.Volume()
    L.append(hlv.Drift(1.0))
    L.append_ref(V)
    return V, lambda: V.add_ref(L, 0, 0, 0), "a volume cannot contain itself"


def _close_through_a_lattice():
    L, V = _lattice_in_volume()
    K = hlv.Lattice()
    K.append_ref(V)
    return L, lambda: L.append_ref(K), "a lattice cannot contain itself"


def _close_through_a_volume():
    L, V = _lattice_in_volume()
    W = hlv.Volume()
    W.add_ref(V, 0, 0, 0)
    return L, lambda: L.append_ref(W), "a lattice cannot contain itself"


@pytest.mark.parametrize("close", [_close_directly, _close_other_order, _close_through_a_lattice,
                                   _close_through_a_volume])
def test_a_lattice_laid_in_a_volume_cannot_hold_that_volume(close, capfd):
    changed, act, message = close()
    before = changed.size()
    hlv.Volume().add_ref(None, 0, 0, 0)   # a line of its own first, for the repeated-line filter
    capfd.readouterr()
    act()
    assert changed.size() == before
    assert message in capfd.readouterr().err


def test_a_lattice_laid_in_a_volume_may_share_a_line_with_it(capfd):
    L, V = _lattice_in_volume()
    K = hlv.Lattice()
    K.append_ref(L)
    K.append_ref(V)   # no cycle: V holds L, not K
    assert K.size() == 2
    assert capfd.readouterr().err == ""


def test_reference_times_and_rf_elements_of_a_volume():
    rf = hlv.RF_FieldMap_1d(np.ones(11), 0.01, 0.1, 1e9, 1)
    v = hlv.Volume()
    v.add_ref(rf, 0, 0, 0)
    v.add(hlv.Screen(), 0, 0, 1)
    assert v.get_rf_elements()[0].get_t0() == rf.get_t0()
    v.set_t0(5.0)
    assert rf.t0_is_set() and rf.get_t0() == 5.0 and v.get_screens()[0].get_t0() == 5.0
    v.unset_t0()
    assert rf.t0_is_unset() and v.get_screens()[0].t0_is_unset()
    v.scatter_elements("rf_element", 1, 0, 0, 0, 0, 0)
    assert rf.get_offsets().get_origin().ravel()[0] != 0.0
    lattice = hlv.Lattice()
    lattice.append_ref(v)
    assert len(lattice.get_rf_elements()) == 1
    lattice.set_t0(2.0)
    assert rf.get_t0() == 2.0
