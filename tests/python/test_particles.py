import math

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra

PARTICLE_FIELDS = ["mass", "Q", "N", "x", "xp", "y", "yp", "t", "Pc", "S_lost", "lifetime",
                   "Sx", "Sy", "Sz", "anomalous_magnetic_moment"]
PARTICLET_FIELDS = ["mass", "Q", "N", "X", "Px", "Y", "Py", "Z", "Pz", "t0", "t1", "t_lost",
                    "lifetime", "Sx", "Sy", "Sz", "anomalous_magnetic_moment"]


def overload_text(cls):
    return (f"Wrong number or type of arguments for overloaded function 'new_{cls}'.\n"
            "  Possible C/C++ prototypes are:\n"
            f"    {cls}::{cls}()\n"
            f"    {cls}::{cls}(double,double,double,double,double,double)\n")


def test_six_numbers_make_a_particle_with_default_markers():
    p = hlv.Particle(1, 2, 3, 4, 5, 6)
    assert (p.x, p.xp, p.y, p.yp, p.t, p.Pc) == (1, 2, 3, 4, 5, 6)
    assert math.isnan(p.S_lost) and p.lifetime == math.inf
    assert p.get_id() == 0 and p.get_pdg_id() == 0
    assert (p.Sx, p.Sy, p.Sz) == (0, 0, 0) and math.isnan(p.anomalous_magnetic_moment)
    assert p.is_valid()


def test_particleT_constructor_turns_slopes_into_momenta():
    q = hlv.ParticleT(0, 0, 0, 0, 0, 100)
    assert (q.Px, q.Py, q.Pz) == (0, 0, 100)
    q = hlv.ParticleT(0, 1000, 0, 0, 0, math.sqrt(2))
    assert (q.Px, q.Py, q.Pz) == (1, 0, 1)
    d = hlv.ParticleT()
    assert d.t0 == -math.inf and d.t1 == math.inf and math.isnan(d.t_lost)
    assert d.is_valid()


@pytest.mark.parametrize("cls", ["Particle", "ParticleT"])
def test_constructor_argument_counts(cls):
    for n in range(1, 6):
        with pytest.raises(TypeError) as e:
            getattr(hlv, cls)(*range(n))
        assert str(e.value) == overload_text(cls)
    with pytest.raises(TypeError) as e:
        getattr(hlv, cls)(*range(7))
    assert str(e.value) == (f"new_{cls} expected at most 6 arguments, got 7\n"
                            "Additional information:\n" + overload_text(cls))
    with pytest.raises(TypeError):
        getattr(hlv, cls)(1, 2, 3, 4, 5, "6")


@pytest.mark.parametrize("cls,fields", [("Particle", PARTICLE_FIELDS),
                                        ("ParticleT", PARTICLET_FIELDS)])
def test_every_field_reads_back_what_was_stored(cls, fields):
    p = getattr(hlv, cls)()
    for k, name in enumerate(fields):
        setattr(p, name, 0.25 + k)
    for k, name in enumerate(fields):
        assert getattr(p, name) == 0.25 + k, name
    for value, stored in [(True, 1.0), (7, 7.0), (np.float64(2.5), 2.5), (-math.inf, -math.inf)]:
        setattr(p, fields[0], value)
        got = getattr(p, fields[0])
        assert got == stored and type(got) is float
    setattr(p, fields[-1], math.nan)
    assert math.isnan(getattr(p, fields[-1]))


@pytest.mark.parametrize("cls", ["Particle", "ParticleT"])
def test_bad_stores_raise_and_change_nothing(cls):
    p = getattr(hlv, cls)()
    p.mass = 3.0
    for bad in ["2", None, np.float32(1.0), np.int64(1), 10**400]:
        with pytest.raises(TypeError) as e:
            p.mass = bad
        assert str(e.value) == f"in method '{cls}_mass_set', argument 2 of type 'double'"
    assert p.mass == 3.0
    with pytest.raises(TypeError) as e:
        getattr(_Halvetra, f"{cls}_mass_set")(p)
    assert str(e.value) == f"{cls}_mass_set expected 2 arguments, got 1"
    with pytest.raises(TypeError) as e:
        getattr(_Halvetra, f"{cls}_mass_set")(p, 1.0, 2.0)
    assert str(e.value) == f"{cls}_mass_set expected 2 arguments, got 3"


@pytest.mark.parametrize("cls", ["Particle", "ParticleT"])
def test_identifiers(cls):
    p = getattr(hlv, cls)()
    p.set_id(-1)
    p.set_pdg_id(2147483647)
    assert p.get_id() == -1 and p.get_pdg_id() == 2147483647
    p.set_id(-2147483648)
    assert p.get_id() == -2147483648
    for big in [2147483648, 2**70]:
        with pytest.raises(OverflowError) as e:
            p.set_id(big)
        assert str(e.value) == f"in method '{cls}_set_id', argument 2 of type 'int'"
    with pytest.raises(TypeError) as e:
        p.set_pdg_id(3.0)
    assert str(e.value) == f"in method '{cls}_set_pdg_id', argument 2 of type 'int'"
    assert p.get_id() == -2147483648 and p.get_pdg_id() == 2147483647


@pytest.mark.parametrize("cls,marker", [("Particle", "S_lost"), ("ParticleT", "t_lost")])
def test_alive_rule_and_lost_marker(cls, marker):
    p = getattr(hlv, cls)()
    p.lost_at(1.2)
    assert not p.is_valid() and getattr(p, marker) == 1.2
    p.lost_at(math.nan)
    assert p.is_valid()
    setattr(p, marker, 0.0)
    assert not p.is_valid()
    setattr(p, marker, math.nan)
    p.lifetime = 0.0
    assert not p.is_valid()
    assert math.isnan(getattr(p, marker))


def particle(mass, Pc, xp=0.0, yp=0.0):
    p = hlv.Particle(0, xp, 0, yp, 0, Pc)
    p.mass = mass
    return p


def test_particle_scalar_kinematics():
    m, Pc = 938.2720813, 350.0
    p = particle(m, Pc, 3.0, -4.0)
    E = math.hypot(m, Pc)
    assert p.get_Pc() == Pc and p.get_Pc_sqr() == Pc * Pc
    assert p.get_total_energy() == E
    assert p.get_total_energy_sqr() == pytest.approx(E * E, rel=1e-15)
    assert p.get_kinetic_energy() == pytest.approx(E - m, rel=1e-14)
    assert p.get_beta() == pytest.approx(Pc / E, rel=1e-15)
    assert p.get_beta_sqr() == pytest.approx((Pc / E)**2, rel=1e-15)
    assert p.get_gamma() == pytest.approx(E / m, rel=1e-15)
    assert p.get_gamma_sqr() == pytest.approx((E / m)**2, rel=1e-15)
    P0 = 300.0
    assert p.get_delta_plus_1(P0) == Pc / P0
    assert p.get_delta(P0) == (Pc - P0) / P0
    assert p.get_pt(P0) == pytest.approx((E - math.hypot(m, P0)) * 1000 / P0, rel=1e-13)
    assert (p.get_delta_plus_1(Pc), p.get_delta(Pc), p.get_pt(Pc)) == (1.0, 0.0, 0.0)
    assert p.get_delta(True) == (Pc - 1) / 1

    back = particle(m, -100.0)
    assert back.get_Pc() == -100.0 and back.get_beta() > 0


def test_particle_edge_values_never_raise():
    rest = particle(938.0, 0.0)
    assert (rest.get_beta(), rest.get_gamma(), rest.get_kinetic_energy()) == (0.0, 1.0, 0.0)
    photon = particle(0.0, 10.0)
    assert photon.get_beta() == 1.0
    assert photon.get_gamma() == math.inf and photon.get_gamma_sqr() == math.inf
    nothing = particle(0.0, 0.0)
    assert math.isnan(nothing.get_gamma()) and math.isnan(nothing.get_beta())
    assert math.isinf(particle(1.0, 5.0).get_delta(0.0))


def particleT(mass, Px, Py, Pz):
    q = hlv.ParticleT()
    q.mass, q.Px, q.Py, q.Pz = mass, Px, Py, Pz
    return q


def test_particleT_scalar_kinematics():
    q = particleT(0.0, 3.0, 0.0, 4.0)
    assert q.get_Pc() == 5.0 and q.get_Pc_sqr() == 25.0
    assert q.get_delta_plus_1(5.0) == 1.0 and q.get_delta(5.0) == 0.0
    assert q.get_delta(10.0) == -0.5
    still = particleT(1.0, 0.0, 0.0, 0.0)
    assert still.get_delta_plus_1(7.0) == 0.0 and still.get_delta(7.0) == -1.0
    assert particleT(0.0, 0.0, 0.0, 250.0).get_pt(250.0) == 0.0
    assert particleT(0.0, 0.0, 0.0, 500.0).get_pt(250.0) == 1000.0
    assert particleT(0.511, 0.0, 0.0, 250.0).get_pt(250.0) == pytest.approx(0.0, abs=1e-12)
    backwards = particleT(0.511, 1.0, 2.0, -20.0)
    assert backwards.get_Pc() > 0
    assert backwards.get_total_energy() == pytest.approx(math.sqrt(0.511**2 + 405.0), rel=1e-15)
    assert backwards.get_gamma() == pytest.approx(backwards.get_total_energy() / 0.511, rel=1e-15)
    zero = particleT(0.0, 0.0, 0.0, 0.0)
    assert zero.get_total_energy() == 0.0 and zero.get_kinetic_energy() == 0.0
    assert math.isnan(zero.get_gamma())


@pytest.mark.parametrize("cls,method,self_type", [
    ("Particle", "get_gamma", "Particle const *"),
    ("Particle", "get_id", "Particle *"),
    ("Particle", "mass_get", "Particle *"),
    ("Particle", "is_valid", "Particle const *"),
    ("ParticleT", "get_four_velocity", "ParticleT const *"),
    ("ParticleT", "t_lost_get", "ParticleT *"),
])
def test_self_of_another_class_or_none_is_refused(cls, method, self_type):
    other = hlv.ParticleT() if cls == "Particle" else hlv.Particle()
    for bad in [other, None, 1.0]:
        with pytest.raises(TypeError) as e:
            getattr(_Halvetra, f"{cls}_{method}")(bad)
        assert str(e.value) == f"in method '{cls}_{method}', argument 1 of type '{self_type}'"


def test_reference_momentum_methods_refuse_bad_arguments():
    p = particle(1.0, 2.0)
    with pytest.raises(TypeError) as e:
        p.get_pt("1")
    assert str(e.value) == "in method 'Particle_get_pt', argument 2 of type 'double'"
    with pytest.raises(TypeError) as e:
        _Halvetra.Particle_get_delta(p)
    assert str(e.value) == "Particle_get_delta expected 2 arguments, got 1"
    with pytest.raises(TypeError) as e:
        _Halvetra.ParticleT_get_delta(None, 1.0)
    assert str(e.value) == "in method 'ParticleT_get_delta', argument 1 of type 'ParticleT const *'"


def column(a, n):
    assert isinstance(a, np.ndarray) and a.dtype == np.float64 and a.shape == (n, 1)
    return a[:, 0]


def test_particle_vector_results():
    m, Pc, xp, yp = 0.51099895, 100.0, 3.0, -4.0
    p = particle(m, Pc, xp, yp)
    p.Sx, p.Sy, p.Sz = 0.5, -0.25, 1.0
    E, D = math.hypot(m, Pc), math.sqrt(xp**2 + yp**2 + 1e6)
    n = np.array([xp, yp, 1000.0]) / D
    beta, gamma = Pc / E, E / m
    assert list(column(p.get_xp_yp_zp(), 3)) == [xp, yp, 1000.0]
    assert list(column(p.get_Sx_Sy_Sz(), 3)) == [0.5, -0.25, 1.0]
    np.testing.assert_allclose(column(p.get_Px_Py_Pz(), 3), Pc * n, rtol=1e-15)
    np.testing.assert_allclose(column(p.get_Vx_Vy_Vz(), 3), beta * n, rtol=1e-15)
    np.testing.assert_allclose(column(p.get_four_momentum(), 4), [E, *(Pc * n)], rtol=1e-15)
    np.testing.assert_allclose(column(p.get_four_velocity(), 4), [gamma, *(gamma * beta * n)],
                               rtol=1e-14)
    np.testing.assert_allclose(column(p.get_px_py_pz(80.0), 3), 1000 * Pc * n / 80.0, rtol=1e-15)


def test_particle_vectors_with_negative_momentum_and_reference_momentum():
    back = particle(0.511, -100.0)
    P = column(back.get_Px_Py_Pz(), 3)
    assert list(P) == [0.0, 0.0, -100.0] and math.copysign(1, P[0]) == -1
    assert column(back.get_Vx_Vy_Vz(), 3)[2] > 0
    assert column(back.get_four_momentum(), 4)[3] == -100.0
    assert list(column(particle(1.0, 250.0).get_px_py_pz(250.0), 3)) == [0.0, 0.0, 1000.0]
    red = column(particle(1.0, 250.0, 1000.0).get_px_py_pz(100.0), 3)
    assert red[0] == pytest.approx(1000 * 250 / (math.sqrt(2) * 100), rel=1e-15)
    assert red[0] == red[2] and red[1] == 0.0
    rest = column(particle(938.0, 0.0).get_Vx_Vy_Vz(), 3)
    assert list(rest) == [0.0, 0.0, 0.0]


def test_particleT_vector_results():
    q = particleT(0.511, 1.0, -2.0, -20.0)
    E = math.sqrt(0.511**2 + 405.0)
    assert list(column(q.get_Px_Py_Pz(), 3)) == [1.0, -2.0, -20.0]
    np.testing.assert_allclose(column(q.get_Vx_Vy_Vz(), 3), [1 / E, -2 / E, -20 / E], rtol=1e-15)
    np.testing.assert_allclose(column(q.get_xp_yp_zp(), 3), [-50.0, 100.0, 1000.0], rtol=1e-15)
    np.testing.assert_allclose(column(q.get_four_momentum(), 4), [E, 1.0, -2.0, -20.0], rtol=1e-15)
    g = E / 0.511
    np.testing.assert_allclose(column(q.get_four_velocity(), 4),
                               [g, g / E, -2 * g / E, -20 * g / E], rtol=1e-15)
    assert list(column(particleT(1.0, 0.0, 0.0, 40.0).get_px_py_pz(40.0), 3)) == [0, 0, 1000]
    np.testing.assert_allclose(column(q.get_px_py_pz(10.0), 3), [100.0, -200.0, -2000.0])

    sideways = column(particleT(1.0, 1.0, 0.0, 0.0).get_xp_yp_zp(), 3)
    assert sideways[0] == math.inf and math.isnan(sideways[1]) and sideways[2] == 1000.0
    assert all(math.isnan(v) for v in column(particleT(0.0, 0.0, 0.0, 0.0).get_Vx_Vy_Vz(), 3))


@pytest.mark.parametrize("cls", ["Particle", "ParticleT"])
def test_vector_results_are_fresh_copies(cls):
    p = getattr(hlv, cls)(0, 1, 0, 2, 0, 100)
    p.mass = 1.0
    for method in ["get_xp_yp_zp", "get_Px_Py_Pz", "get_Vx_Vy_Vz", "get_Sx_Sy_Sz",
                   "get_four_momentum", "get_four_velocity"]:
        a, b = getattr(p, method)(), getattr(p, method)()
        assert a is not b and not np.shares_memory(a, b)
        a[:] = 7.0
        np.testing.assert_array_equal(getattr(p, method)(), b)
