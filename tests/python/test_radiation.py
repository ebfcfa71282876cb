"""Synchrotron radiation, the multipole field acting as an effect and intra-beam scattering
from Python: construction and its refusals, the coefficient conversions, the forms of
compute_force, and the effects at work in tracking."""
import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat
from test_binding_conventions import completed, overloads

ME = 0.51099895


ISR_OVERLOADS = overloads(
    "new_IncoherentSynchrotronRadiation",
    "IncoherentSynchrotronRadiation::IncoherentSynchrotronRadiation(bool,bool)",
    "IncoherentSynchrotronRadiation::IncoherentSynchrotronRadiation(bool)",
    "IncoherentSynchrotronRadiation::IncoherentSynchrotronRadiation()")
KICK_OVERLOADS = overloads(
    "new_MultipoleKick", "MultipoleKick::MultipoleKick(std::vector< std::complex< double > > const &)",
    "MultipoleKick::MultipoleKick()")
KICK_FORCE_OVERLOADS = overloads(
    "MultipoleKick_compute_force",
    "MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
    "MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double)",
    "MultipoleKick::compute_force(MatrixNd &,Bunch6dT const &,double)")
IBS_OVERLOADS = overloads(
    "new_IntraBeamScattering",
    "IntraBeamScattering::IntraBeamScattering(size_t,size_t,size_t,int)",
    "IntraBeamScattering::IntraBeamScattering(size_t,size_t,size_t)",
    "IntraBeamScattering::IntraBeamScattering(size_t,size_t)",
    "IntraBeamScattering::IntraBeamScattering(size_t)",
    "IntraBeamScattering::IntraBeamScattering()")


def electrons(n, Pc=10000.0, first_id=1):
    """n electrons along z with momentum Pc [MeV/c], ids from first_id."""
    M = np.zeros((n, 10))
    M[:, 5] = Pc
    M[:, 6] = ME
    M[:, 7] = -1
    M[:, 8] = 1
    M[:, 9] = np.arange(first_id, first_id + n)
    return hlv.Bunch6d(M)


def in_dipole(effect, B=1.0, length=1.0):
    """A uniform field B [T] along y carrying the effect: its stored clone."""
    e = hlv.ConstantField(length)
    e.set_static_Bfield(0, B, 0)
    e.add_collective_effect(effect)
    return e, e.get_collective_effects()[0]


# --- IncoherentSynchrotronRadiation --------------------------------------------------------

def test_radiation_flags_choose_the_mode_and_the_photons():
    bunch = electrons(20)
    for args, stochastic, photons in [((), False, False), ((True,), True, False), ((False, True), False, True)]:
        element, effect = in_dipole(hlv.IncoherentSynchrotronRadiation(*args))
        assert type(effect) is hlv.IncoherentSynchrotronRadiation
        F1, added = hlv.CollectiveEffect.compute_force(effect, bunch, 500.0, 1000.0)
        F2, _ = hlv.CollectiveEffect.compute_force(effect, bunch, 500.0, 1000.0)
        assert F1.shape == (20, 3) and np.all(F1[:, 2] <= 0)
        assert np.all(F1[:, 2] < 0) or stochastic   # drawn: some electrons emit nothing
        assert (not np.array_equal(F1, F2)) == stochastic
        assert added.size() == (20 if photons else 0)


@pytest.mark.parametrize("args, text", [
    ((1,), completed("in method 'new_IncoherentSynchrotronRadiation', argument 1 of type 'bool'", ISR_OVERLOADS)),
    ((True, 0), completed("in method 'new_IncoherentSynchrotronRadiation', argument 2 of type 'bool'",
                          ISR_OVERLOADS)),
    ((True, True, True), completed("new_IncoherentSynchrotronRadiation expected at most 2 arguments, got 3",
                                   ISR_OVERLOADS)),
])
def test_radiation_takes_only_bools(args, text):
    with pytest.raises(TypeError) as e:
        flat.new_IncoherentSynchrotronRadiation(*args)
    assert str(e.value) == text


def test_radiation_without_its_element_raises():
    with pytest.raises(RuntimeError, match="^the element associated with this collective effect no longer exists$"):
        hlv.CollectiveEffect.compute_force(hlv.IncoherentSynchrotronRadiation(), electrons(1), 0.0, 1.0)


def test_radiation_photons_carry_what_the_electrons_lose_in_a_run():
    element, _ = in_dipole(hlv.IncoherentSynchrotronRadiation(True, True), B=2.0, length=2.0)
    element.set_cfx_nsteps(4)
    lattice = hlv.Lattice()
    lattice.append(element)
    out = lattice.track(electrons(200))
    M = out.get_phase_space("%Pc %m")
    photon = M[:, 1] == 0
    assert 0 < photon.sum() <= 200 * 5
    E = np.where(photon, M[:, 0], np.hypot(M[:, 0], ME))
    assert E.sum() == pytest.approx(200 * np.hypot(10000.0, ME), rel=1e-9)


def test_radiation_own_compute_force_needs_a_matrix():
    _, effect = in_dipole(hlv.IncoherentSynchrotronRadiation())
    with pytest.raises(TypeError, match="^in method 'IncoherentSynchrotronRadiation_compute_force', argument 2 "
                                        "of type 'MatrixNd &'\nAdditional information:\n"):
        effect.compute_force(electrons(1), 0.0, 1.0)


# --- MultipoleKick ----------------------------------------------------------------------------

@pytest.mark.parametrize("argument, coefficients", [
    (np.array([1, 2j]), [1, 2j]),
    (np.array([[1.0, 2.0], [3.0, 4.0]]), [1, 2, 3, 4]),
    (0.5, [0.5]),
    (1 + 2j, [1 + 2j]),
    (np.zeros(0), []),
])
def test_kick_coefficients_in_and_out(argument, coefficients):
    for kick in (hlv.MultipoleKick(argument), hlv.MultipoleKick()):
        kick.set_Bn(argument)
        Bn = kick.get_Bn()
        assert Bn.dtype == np.complex128 and Bn.shape == (len(coefficients), 1)
        assert Bn.ravel() == pytest.approx(np.array(coefficients, dtype=complex), rel=1e-15)


def test_kick_refuses_lists_and_keeps_its_coefficients():
    with pytest.raises(TypeError) as e:
        hlv.MultipoleKick([1, 2])
    assert str(e.value) == completed("expected a vector array or a real scalar", KICK_OVERLOADS)
    kick = hlv.MultipoleKick(np.array([1.0, 2.0]))
    for bad in ([1, 2], None, "x"):
        with pytest.raises(TypeError, match="^expected a vector array or a real scalar$"):
            kick.set_Bn(bad)
    assert kick.get_Bn().ravel() == pytest.approx([1.0, 2.0])


def test_kick_gradient_is_kept_per_mm():
    # 1 T/m at x = 1 mm: By = 1 mT; a proton with beta_z = 0.5 feels -c beta_z By.
    proton = hlv.Bunch6d(np.array([[1.0, 0, 0, 0, 0, 938.27208816 * 0.5 / np.sqrt(0.75), 938.27208816, 1, 1, 1]]))
    F, added = hlv.CollectiveEffect.compute_force(hlv.MultipoleKick(np.array([0, 1.0])), proton, 0.0, 1.0)
    assert F[0] == pytest.approx([-299.792458 * 0.5e-3, 0, 0], rel=1e-12, abs=1e-18)
    assert added.size() == 0


def test_kick_own_compute_force_needs_a_matrix():
    kick = hlv.MultipoleKick(np.array([0, 1.0]))
    bunch = electrons(3)
    for matrix in (bunch, np.zeros((3, 3))):
        with pytest.raises(TypeError) as e:
            flat.MultipoleKick_compute_force(kick, np.zeros((3, 3)), bunch, 0.0, 1.0)
    assert str(e.value) == completed("in method 'MultipoleKick_compute_force', argument 2 of type 'MatrixNd &'",
                                     KICK_FORCE_OVERLOADS)
    with pytest.raises(TypeError) as e:
        kick.compute_force(None, bunch, 0.0, 1.0)
    assert str(e.value) == completed(
        "invalid null reference in method 'MultipoleKick_compute_force', argument 2 of type 'MatrixNd &'",
        KICK_FORCE_OVERLOADS)
    F, added = hlv.CollectiveEffect.compute_force(kick, bunch, 0.0, 1.0)
    assert F.shape == (3, 3) and type(added) is hlv.Bunch6d


def test_kick_focuses_over_its_element():
    drift = hlv.Drift(0.1)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(hlv.MultipoleKick(np.array([0, 2.0])))
    assert type(drift.get_collective_effects()[0]) is hlv.MultipoleKick
    protons = hlv.Bunch6d(np.array([[1.0, 0, 0, 0, 0, 1000.0, 938.27208816, 1, 1, 1]]))
    lattice = hlv.Lattice()
    lattice.append(drift)
    xp = lattice.track(protons).get_phase_space("%xp")[0, 0]
    f = 1000.0 / 299.792458 / (2.0 * 0.1)   # m: B rho / (G L)
    assert xp == pytest.approx(-1.0 / f * (1 - 0.1 / (4 * f)), rel=1e-6)


# --- IntraBeamScattering ----------------------------------------------------------------------

@pytest.mark.parametrize("args, error, text", [
    ((8, 8, 8, 2 ** 31), OverflowError, "in method 'new_IntraBeamScattering', argument 4 of type 'int'"),
    ((-1,), OverflowError, "in method 'new_IntraBeamScattering', argument 1 of type 'size_t'"),
    ((8, 2.5), TypeError, completed("in method 'new_IntraBeamScattering', argument 2 of type 'size_t'",
                                    IBS_OVERLOADS)),
])
def test_scattering_arguments_refused(args, error, text):
    with pytest.raises(error) as e:
        hlv.IntraBeamScattering(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("args", [(1,), (16, 16, 0), (16, 16, 16, -2)])
def test_scattering_grid_and_count_refused_at_construction(args, capfd):
    hlv.Lattice().track(electrons(1, first_id=0))   # a run starts the error stream afresh
    with pytest.raises(RuntimeError) as e:
        hlv.IntraBeamScattering(*args)
    assert str(e.value).startswith("IntraBeamScattering: ")
    assert capfd.readouterr().err == "error: %s\n" % e.value


def test_scattering_switched_off_and_switched_on():
    rng = np.random.default_rng(1)
    M = np.zeros((500, 10))
    M[:, [0, 2, 4]] = rng.uniform(0, 0.01, (500, 3))
    M[:, [1, 3, 5]] = rng.normal(0, 0.03, (500, 3))
    M[:, 6:9] = [938.27208816, 1, 1e6]
    M[:, 9] = np.arange(1, 501)
    gas = hlv.Bunch6dT(M)
    F, added = hlv.CollectiveEffect.compute_force(hlv.IntraBeamScattering(8, 8, 8, 0), gas, 1e-4)
    assert F.shape == (500, 3) and not F.any() and added.size() == 0
    F, _ = hlv.CollectiveEffect.compute_force(hlv.IntraBeamScattering(8, 8, 8), gas, 1e-4)
    assert np.isfinite(F).all() and np.count_nonzero(F.any(axis=1)) > 250
