"""Field-integrated elements from Python: integrator settings, the uniform field, the
reference time of time-dependent fields and the end-field switch."""
import numpy as np
import pytest

import Halvetra as hlv

ALGORITHMS = ["analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams",
              "implicit_midpoint", "yoshida4"]


def test_a_new_solver_has_the_defaults():
    s = hlv.Parallel_ODE_Solver()
    assert s.get_odeint_algorithm() == "rk2"
    assert s.get_odeint_epsabs() == 0.001
    assert s.get_odeint_epsrel() == 0.0


# The error stream drops a line equal to the one before: each case refuses its own name.
@pytest.mark.parametrize("owner, wrong", [(hlv.Parallel_ODE_Solver, "RK4"),
                                          (lambda: hlv.ConstantField(1.0), "Rk4"),
                                          (lambda: hlv.TimeDependent_Field(0.5), "rk4 ")])
def test_algorithm_names_are_exact_and_a_wrong_one_keeps_the_old(owner, wrong, capfd):
    s = owner()
    for name in ALGORITHMS:
        assert s.set_odeint_algorithm(name) is True
        assert s.get_odeint_algorithm() == name
    assert s.set_odeint_algorithm("leapfrog") is True
    capfd.readouterr()
    assert s.set_odeint_algorithm(wrong) is False
    assert capfd.readouterr().err == f"error: unknown ODE integration algorithm '{wrong}'\n"
    assert s.get_odeint_algorithm() == "leapfrog"
    with pytest.raises(TypeError):
        s.set_odeint_algorithm(None)
    s.set_odeint_epsabs(1e-9)
    s.set_odeint_epsrel(1e-6)
    assert (s.get_odeint_epsabs(), s.get_odeint_epsrel()) == (1e-9, 1e-6)


def test_constant_field_is_uniform_between_its_ends():
    e = hlv.ConstantField(2.0)
    assert e.get_length() == 2.0
    e.set_static_Efield(0, 0, 1e6)
    e.set_static_Bfield(0.1, 0, 0)
    assert list(e.get_static_Efield().ravel()) == [0, 0, 1e6]
    assert list(e.get_static_Bfield().ravel()) == [0.1, 0, 0]
    e.set_length(0.5)
    assert e.get_length() == 0.5
    assert hlv.ConstantField().get_length() == 0.0


def test_end_field_switch_and_copies():
    e = hlv.ConstantField(1.0)
    e.enable_end_fields()
    e.disable_end_fields()
    e.set_odeint_algorithm("rkck")
    c = e.clone()
    assert type(c) is hlv.ConstantField
    assert c.get_odeint_algorithm() == "rkck"


@pytest.mark.parametrize("cls", [hlv.ConstantField, hlv.TimeDependent_Field])
def test_constructors_take_a_length_or_nothing(cls):
    with pytest.raises(TypeError) as raised:
        cls("x")
    name = cls.__name__
    assert str(raised.value).endswith(
        f"Possible C/C++ prototypes are:\n    {name}::{name}(double)\n    {name}::{name}()\n")


def test_generic_field_has_no_constructor():
    with pytest.raises(AttributeError):
        hlv.GenericField()


def test_reference_time_states():
    f1, f2, f3 = hlv.TimeDependent_Field(), hlv.TimeDependent_Field(1.0), hlv.TimeDependent_Field()
    assert f1.t0_is_unset() and f1.get_t0() == 0.0
    f1.set_t0(5.0)
    assert f1.t0_is_set() and f1.get_t0() == 5.0
    f2.synchronize_with(f3)
    f3.set_t0(12.5)
    assert f2.t0_is_synchronized() and f2.get_t0() == 12.5
    f2.set_t0(1.0)
    assert f2.t0_is_set() and f2.get_t0() == 1.0
    f2.unset_t0()
    assert f2.t0_is_unset() and f2.get_t0() == 0.0


def test_synchronize_refuses_none_itself_and_loops(capfd):
    f1, f2 = hlv.TimeDependent_Field(), hlv.TimeDependent_Field()
    f1.set_t0(2.0)
    f2.synchronize_with(f1)
    capfd.readouterr()
    f1.synchronize_with(None)
    f1.synchronize_with(f1)
    f1.synchronize_with(f2)
    err = capfd.readouterr().err
    assert "needs a field to follow" in err
    assert "would make the field follow itself" in err
    assert "would close a loop of followers" in err
    assert f1.t0_is_set() and f1.get_t0() == 2.0
    with pytest.raises(TypeError):
        f1.synchronize_with(hlv.ConstantField(1.0))


def test_field_at_a_point_and_over_arrays(capfd):
    e = hlv.ConstantField(2.0)
    e.set_static_Efield(0, 0, 1e6)
    e.set_static_Bfield(0.1, 0, 0)
    E, B = e.get_field(0, 0, 1000, 0)
    assert E.shape == (3,) and list(E) == [0, 0, 1e6]
    assert list(B) == [0.1, 0, 0]
    E, B = e.get_field(0, 0, np.array([-1e-9, 0.0, 1000.0, 2000.0, 2000.000001]), 0)
    assert E.shape == B.shape == (5, 3)
    assert list(E[:, 2]) == [0, 1e6, 1e6, 1e6, 0]
    assert list(B[:, 0]) == [0, 0.1, 0.1, 0.1, 0]
    one = np.array([500.0])
    E, B = e.get_field(one * 0, one * 0, one, one)
    assert E.shape == (1, 3)
    with pytest.raises(ValueError, match="must have the same number of elements or just 1 element, got 3, 2, 1 and 1"):
        e.get_field(np.zeros(3), np.zeros(2), 0, 0)
    with pytest.raises(TypeError):
        e.get_field(0, 0, 0)


def test_an_unset_field_takes_its_t0_from_the_first_query():
    f = hlv.TimeDependent_Field()
    E, B = f.get_field(0, 0, 0, 5.0)
    assert list(E) == [0, 0, 0] and list(B) == [0, 0, 0]
    assert f.t0_is_set() and f.get_t0() == 5.0
    f.get_field(0, 0, 0, 9.0)
    assert f.get_t0() == 5.0
    # Many queries at once from the pool's threads: one of their times, once.
    g = hlv.TimeDependent_Field()
    g.get_field(0, 0, 0, np.arange(1000.0) + 1.0)
    assert g.t0_is_set() and 1.0 <= g.get_t0() <= 1000.0
