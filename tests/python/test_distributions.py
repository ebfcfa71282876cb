import numpy as np
import pytest

import Halvetra as hlv


def overload_text(name, prototypes):
    return (f"Wrong number or type of arguments for overloaded function '{name}'.\n"
            "  Possible C/C++ prototypes are:\n" + "".join(f"    {p}\n" for p in prototypes))


QRAND_PROTOTYPES = ["{0}(size_t,size_t,std::string const &)", "{0}(size_t,size_t)", "{0}(size_t)", "{0}()"]


def test_randu_shapes_and_range():
    for args, shape in [((), (1, 1)), ((3,), (3, 1)), ((0,), (0, 1)), ((2, 0), (2, 0)), ((50, 4), (50, 4))]:
        a = hlv.randu(*args)
        assert isinstance(a, np.ndarray) and a.dtype == np.float64 and a.shape == shape
        assert ((a >= 0) & (a < 1)).all()


def test_randu_repeats_after_the_same_seed():
    if not hasattr(hlv, "rng_set_seed"):
        pytest.skip("the module does not offer rng_set_seed yet")
    hlv.rng_set_seed(17)
    a = hlv.randu(4, 3)
    b = hlv.randu(4, 3)
    hlv.rng_set_seed(17)
    assert np.array_equal(a, hlv.randu(4, 3))
    assert not np.array_equal(a, b)


def test_qrand_halton_points_on_every_call():
    expected = np.array([[0.5, 1 / 3], [0.25, 2 / 3], [0.75, 1 / 9], [0.125, 4 / 9]])
    for _ in range(2):
        assert np.allclose(hlv.qrand(4, 2, "halton"), expected, rtol=0, atol=1e-15)
    assert np.array_equal(hlv.qrand(5, 2), hlv.qrand(5, 2, "halton"))
    assert hlv.qrand(5).shape == (5, 1)
    assert hlv.qrand().shape == (1, 1)
    assert hlv.qrand(0, 3).shape == (0, 3)
    for name in ["reversehalton", "niederreiter", "sobol"]:
        q = hlv.qrand(100, 3, name)
        assert q.shape == (100, 3) and ((q >= 0) & (q < 1)).all()
        assert np.array_equal(q, hlv.qrand(100, 3, name))


def test_the_generators_halton_helpers_stay_inside_the_library():
    # They write through a raw pointer: halton_points(2, 0, 10, None, 1) wrote to address 0.
    for name in ("halton_points", "halton_bases", "qrand_sequence"):
        assert not hasattr(hlv, name), name


def test_qrand_unknown_names_use_halton(capfd):
    for name in ["Sobol", ""]:
        q = hlv.qrand(5, 2, name)
        assert np.array_equal(q, hlv.qrand(5, 2, "halton"))
        err = capfd.readouterr().err
        assert (f"error: '{name}' distribution is unknown, using 'halton' instead. Alternative options "
                "are 'reversehalton', 'niederreiter', and 'sobol'.\n") in err


def test_qrand_dimensions_the_sequence_lacks_give_an_empty_array(capfd):
    assert hlv.qrand(4, 0).shape == (4, 0)
    assert hlv.qrand(4, 13, "niederreiter").size == 0
    err = capfd.readouterr().err
    assert "error: qrand: the 'halton' sequence offers dimensions 1 to 1229, not 0" in err
    assert "error: qrand: the 'niederreiter' sequence offers dimensions 1 to 12, not 13" in err


def test_qrandn_is_a_truncated_unit_gaussian():
    n = hlv.qrandn(2000, 2)
    assert n.shape == (2000, 2)
    assert np.array_equal(n, hlv.qrandn(2000, 2))
    assert np.allclose(n.mean(axis=0), 0, atol=0.01)
    assert np.allclose(n.std(axis=0, ddof=1), 1, atol=0.01)
    assert np.abs(n).max() <= 5
    assert abs(hlv.qrandn(1, 1)[0, 0]) < 1e-9


@pytest.mark.parametrize("name", ["qrand", "qrandn"])
def test_sampler_argument_errors(name):
    f = getattr(hlv, name)
    text = overload_text(name, [p.format(name) for p in QRAND_PROTOTYPES])
    with pytest.raises(OverflowError) as e:
        f(2, -1)
    assert str(e.value) == f"in method '{name}', argument 2 of type 'size_t'"
    with pytest.raises(TypeError) as e:
        f(2.0)
    assert str(e.value) == f"in method '{name}', argument 1 of type 'size_t'\nAdditional information:\n" + text
    with pytest.raises(TypeError) as e:
        f(2, 1, None)
    assert str(e.value).startswith(
        f"invalid null reference in method '{name}', argument 3 of type 'std::string const &'")
    with pytest.raises(TypeError) as e:
        f(2, 1, b"halton")
    assert str(e.value).startswith(f"in method '{name}', argument 3 of type 'std::string const &'")
    with pytest.raises(TypeError) as e:
        f(1, 2, "halton", 4)
    assert str(e.value) == f"{name} expected at most 3 arguments, got 4\nAdditional information:\n" + text


def test_randu_argument_errors():
    text = overload_text("randu", ["randu(size_t,size_t)", "randu(size_t)", "randu()"])
    with pytest.raises(TypeError) as e:
        hlv.randu(1, 2, 3)
    assert str(e.value) == "randu expected at most 2 arguments, got 3\nAdditional information:\n" + text
    with pytest.raises(OverflowError) as e:
        hlv.randu(-1)
    assert str(e.value) == "in method 'randu', argument 1 of type 'size_t'"
    with pytest.raises(TypeError):
        hlv.randu("3")


def matched_twiss():
    tw = hlv.Bunch6d_twiss()
    tw.emitt_x, tw.beta_x = 1.0, 10.0
    tw.emitt_y, tw.beta_y, tw.alpha_y = 2.0, 5.0, -1.5
    tw.sigma_t, tw.sigma_pt = 1.0, 2.0
    return tw


def test_bunch6d_qr_is_fixed_by_its_arguments():
    tw = matched_twiss()
    a = hlv.Bunch6d_QR(1.0, 1e10, -1.0, 10.0, tw, 300)
    hlv.randu(5)   # moves the global engine on
    b = hlv.Bunch6d_QR(1.0, 1e10, -1.0, 10.0, tw, 300, 0.0)
    assert isinstance(a, hlv.Bunch6d) and len(a) == 300
    assert [p.x for p in a] == [p.x for p in b]
    x = np.array([p.x for p in a])
    xp = np.array([p.xp for p in a])
    assert np.sqrt(np.linalg.det(np.cov(x, xp))) == pytest.approx(0.1, rel=1e-12)
    assert abs(a[0].x) < 1e-9 and a[0].Pc == pytest.approx(10.0, rel=1e-12)
    assert a[7].N == pytest.approx(1e10 / 300) and a[7].Q == -1.0
    assert len(hlv.Bunch6d_QR(1.0, 1.0, 1.0, 10.0, tw, 0)) == 0
    assert tw.emitt_x == 1.0   # the record was copied


def test_bunch6d_qr_argument_errors():
    tw = matched_twiss()
    text = overload_text("Bunch6d_QR", ["Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t,double)",
                                        "Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t)"])
    with pytest.raises(TypeError) as e:
        hlv.Bunch6d_QR(1.0, 1.0, 1.0, 10.0, None, 10)
    assert str(e.value) == ("invalid null reference in method 'Bunch6d_QR', argument 5 of type 'Bunch6d_twiss'"
                            "\nAdditional information:\n" + text)
    with pytest.raises(TypeError) as e:
        hlv.Bunch6d_QR(1.0, 1.0, 1.0, 10.0, hlv.Bunch6dT_twiss(), 10)
    assert str(e.value).startswith("in method 'Bunch6d_QR', argument 5 of type 'Bunch6d_twiss'")
    with pytest.raises(TypeError) as e:
        hlv.Bunch6d_QR(1.0, 1.0, 1.0, 10.0, tw)
    assert str(e.value) == text
    with pytest.raises(TypeError) as e:
        hlv.Bunch6d_QR("1", 1.0, 1.0, 10.0, tw, 10)
    assert str(e.value).startswith("in method 'Bunch6d_QR', argument 1 of type 'double'")


@pytest.mark.parametrize("call", [lambda: hlv.randu(2**63 + 5, 2), lambda: hlv.randu(3, 2**64 - 1),
                                  lambda: hlv.qrand(2**64 - 1), lambda: hlv.qrandn(2**63, 2),
                                  lambda: hlv.Bunch6d_QR(1.0, 1.0, 1.0, 10.0, hlv.Bunch6d_twiss(), 2**64 - 1)])
def test_sizes_beyond_memory_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()
