"""The effects of matter (multiple scattering, energy straggling, stopping power) and the
absorber that carries them, from Python: their constructors, switches, shape, force methods
and the beam lines that hold an absorber."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _Halvetra
import Halvetra as hlv
from interrupt_script import lines_after_sigint

PROTON = 938.27208816
ELECTRON = 0.51099895
EFFECTS = [hlv.MultipleCoulombScattering, hlv.EnergyStraggling, hlv.StoppingPower]


def protons(n=4, Pc=500.0, xp=0.0):
    rows = np.zeros((n, 6))
    rows[:, 1] = xp
    rows[:, 5] = Pc
    return hlv.Bunch6d(PROTON, 1.0, 1.0, rows)


def forces(effect, bunch, dS_mm=10.0):
    F, added = hlv.CollectiveEffect.compute_force(effect, bunch, 0.0, dS_mm)
    assert type(added) is hlv.Bunch6d and added.size() == 0
    return F


def stopping(medium):
    return forces(hlv.StoppingPower(medium), protons(1))[0, 2]


@pytest.mark.parametrize("cls", EFFECTS)
def test_a_medium_is_given_by_name_in_any_case_or_by_numbers(cls, capfd):
    assert stopping("Water") == stopping("WATER") == stopping("water") < 0
    name = "copper_for_" + cls.__name__   # the error stream drops a line equal to the one before
    effect = cls(name)
    assert f"unknown material '{name.lower()}'. Possible options are 'air', 'water'" in capfd.readouterr().err
    assert not forces(effect, protons()).any()
    for args in [(), (0.0,), (0.0, 4.0), (0.0, 4.0, 9.012), (0.0, 4.0, 9.012, 1.848), (0.0, 4, 9, 1.848, 63.7)]:
        assert forces(cls(*args), protons()).shape == (4, 3)


@pytest.mark.parametrize("cls", EFFECTS)
def test_a_radiation_length_without_z_over_a_is_reported_and_acts_as_no_matter(cls, capfd):
    effect = cls(36.0 + EFFECTS.index(cls))   # a line of its own: the error stream drops repeats
    assert "it acts as no matter" in capfd.readouterr().err
    F = forces(effect, protons())
    assert np.isfinite(F).all() and not F.any()


@pytest.mark.parametrize("cls", EFFECTS)
def test_constructor_arguments_that_cannot_be_used_raise(cls):
    name = "new_" + cls.__name__
    with pytest.raises(TypeError, match=f"invalid null reference in method '{name}', argument 1 of type"):
        cls(None)
    with pytest.raises(TypeError, match=f"in method '{name}', argument 1 of type 'std::string const &'"):
        cls([1.0])
    with pytest.raises(TypeError, match=f"in method '{name}', argument 2 of type 'double'"):
        cls(1.0, "x")
    with pytest.raises(TypeError):
        cls(1, 2, 3, 4, 5, 6)
    with pytest.raises(RuntimeError, match="must be finite numbers"):
        cls(float("nan"))


def test_a_stopping_power_is_copied_and_assigned():
    air = hlv.StoppingPower("air")
    copy = hlv.StoppingPower(air)
    assert stopping("air") == forces(copy, protons(1))[0, 2]
    with pytest.raises(TypeError, match="invalid null reference in method 'new_StoppingPower', argument 1 of type "
                                        "'StoppingPower const &'$"):
        hlv.StoppingPower(None)
    sp = hlv.StoppingPower("water")
    assert sp.__assign__(air) is sp
    assert forces(sp, protons(1))[0, 2] == stopping("air")
    assert sp.__assign__(sp) is sp
    with pytest.raises(TypeError, match="invalid null reference in method 'StoppingPower___assign__', argument 2"):
        sp.__assign__(None)
    with pytest.raises(TypeError, match="in method 'StoppingPower___assign__', argument 2 of type "
                                        "'StoppingPower const &'"):
        sp.__assign__(hlv.EnergyStraggling("air"))
    with pytest.raises(TypeError, match="in method 'StoppingPower___assign__', argument 1 of type 'StoppingPower \\*'"):
        hlv.StoppingPower.__assign__(hlv.EnergyStraggling("air"), sp)


def test_the_scattering_switches_choose_the_width_and_shape():
    bunch = protons(20000, 1000.0)

    def width(*switches):
        mcs = hlv.MultipleCoulombScattering("water")
        for switch in switches:
            assert getattr(mcs, switch)() is None
        hlv.rng_set_seed(5)
        return forces(mcs, bunch)[:, 0].std()

    wentzel = width()
    assert width("enable_log_term") == wentzel   # the log term is the Highland width's
    highland = width("disable_wentzel_model", "disable_fruehwirth_model")
    # 13.6 MeV sqrt(x / X0) over the path [m] per projection, beta p cancelling in the force.
    assert highland == pytest.approx(13.6 * np.sqrt(1.0 / 36.08) / 0.01, rel=0.02)
    with_log = width("disable_wentzel_model", "disable_fruehwirth_model", "enable_log_term", "enable_log_term")
    beta = 1000.0 / np.hypot(PROTON, 1000.0)
    assert with_log / highland == pytest.approx(1 + 0.038 * np.log(1.0 / 36.08 / beta ** 2), rel=0.02)
    assert width("disable_wentzel_model", "disable_fruehwirth_model", "enable_log_term", "disable_log_term") == highland
    assert width("disable_wentzel_model", "enable_wentzel_model") == wentzel
    with pytest.raises(TypeError, match="in method 'MultipleCoulombScattering_enable_log_term', argument 1 of type "
                                        "'MultipleCoulombScattering \\*'"):
        hlv.MultipleCoulombScattering.enable_log_term(hlv.StoppingPower("water"))


@pytest.mark.parametrize("cls", [hlv.MultipleCoulombScattering, hlv.EnergyStraggling])
def test_the_out_argument_force_methods_take_only_a_library_matrix(cls):
    name = cls.__name__ + "_compute_force"
    effect, bunch = cls("water"), protons()
    for args in [(np.zeros((4, 3)), bunch, 0.0, 1.0), (bunch, 0.0, 1.0)]:
        with pytest.raises(TypeError) as error:
            effect.compute_force(*args)
        text = str(error.value)
        assert text.startswith(f"in method '{name}', argument 2 of type 'MatrixNd &'")
        assert f"Wrong number or type of arguments for overloaded function '{name}'" in text
        assert f"{cls.__name__}::compute_force(MatrixNd &,Bunch6dT const &,double)" in text
    assert forces(effect, bunch).shape == (4, 3)
    assert forces(effect, hlv.Bunch6d()).shape == (0, 3)


def test_the_absorber_switches_rebuild_its_own_effects_and_keep_the_users():
    absorber = hlv.Absorber(0.1, "tungsten")
    assert absorber.get_length() == 0.1
    assert absorber.get_cfx_nsteps() == 10

    def kinds():
        return [type(e).__name__ for e in absorber.get_collective_effects()]

    assert kinds() == ["MultipleCoulombScattering", "EnergyStraggling", "StoppingPower"]
    absorber.add_collective_effect(hlv.StoppingPower("air"))
    for switch in ["disable_stopping_power", "disable_energy_straggling", "disable_multiple_coulomb_scattering"]:
        assert getattr(absorber, switch)() is None
    assert kinds() == ["StoppingPower"]
    for switch in ["enable_stopping_power", "enable_energy_straggling", "enable_multiple_coulomb_scattering"]:
        assert getattr(absorber, switch)() is None
    for switch in ["enable_wentzel_model", "disable_wentzel_model", "enable_fruehwirth_model",
                   "disable_fruehwirth_model", "enable_log_term", "disable_log_term", "enable_stopping_power"]:
        assert kinds() == ["MultipleCoulombScattering", "EnergyStraggling", "StoppingPower", "StoppingPower"]
        assert getattr(absorber, switch)() is None
    with pytest.raises(TypeError, match="in method 'Absorber_disable_log_term', argument 1 of type 'Absorber \\*'"):
        hlv.Absorber.disable_log_term(hlv.Drift(1.0))


def test_absorber_constructors(capfd):
    assert hlv.Absorber().get_length() == 0.0
    hlv.Absorber(0.1, 0.35)
    assert "it acts as no matter" in capfd.readouterr().err
    with pytest.raises(TypeError, match="^invalid null reference in method 'new_Absorber', argument 2 of type "
                                        "'std::string const &'"):
        hlv.Absorber(0.1, None)
    with pytest.raises(TypeError, match="^in method 'new_Absorber', argument 1 of type 'double'$"):
        hlv.Absorber("x", 0.35)
    for n in range(7):
        assert type(hlv.Absorber(*([0.1, 36.08, 1.0, 1.8, 1.0, 75.0][:n]))) is hlv.Absorber


def test_the_absorbers_shape_chooses_where_the_matter_acts(capfd):
    absorber = hlv.Absorber(0.01, "water")
    assert absorber.get_shape() == "none"
    rows = np.array([[6.0, 0, 7.9, 0, 0, 500.0], [6.0, 0, 8.1, 0, 0, 500.0]])
    for args in [("circular", 0.01), ("circular", 0.01, -1)]:
        assert absorber.set_shape(*args) is None
        assert absorber.get_shape() == "circular"
        lattice = hlv.Lattice()
        lattice.append(absorber)
        Pc = lattice.track(hlv.Bunch6d(PROTON, 1.0, 1.0, rows)).get_phase_space("%Pc")[:, 0]
        assert Pc[0] < 499.0 and Pc[1] == pytest.approx(500.0, abs=1e-9)
    absorber.set_shape("square", 0.5)
    assert "unknown aperture shape 'square'" in capfd.readouterr().err
    assert absorber.get_shape() == "circular"
    absorber.set_shape("rectangular", 0.02, 0.01)
    assert absorber.get_shape() == "rectangular"
    with pytest.raises(TypeError, match="^in method 'Absorber_set_shape', argument 2 of type 'char const \\*'"):
        absorber.set_shape(None, 0.1)
    with pytest.raises(TypeError, match="in method 'Absorber_set_shape', argument 4 of type 'double'"):
        absorber.set_shape("circular", 0.1, "x")
    with pytest.raises(TypeError, match="Wrong number or type of arguments for overloaded function "
                                        "'Absorber_set_shape'"):
        _Halvetra.Absorber_set_shape(absorber, "circular")


def test_lattices_and_volumes_misalign_absorbers_by_kind_and_visitors_see_them():
    lattice = hlv.Lattice()
    lattice.append(hlv.Absorber(0.1, "water"))
    lattice.append(hlv.Drift(0.1))
    lattice.scatter_elements("absorber", 1, 1, 0, 0, 0, 0)
    offsets = lattice.get_elements_offsets()
    assert offsets[0, 0] != 0 and offsets[1, 0] == 0
    lattice.align_elements("absorber")
    assert lattice.get_elements_offsets()[0, 0] == 0
    assert [type(a).__name__ for a in lattice.get_absorbers()] == ["Absorber"]
    volume = hlv.Volume()
    volume.add(hlv.Absorber(0.1, "water"), 0, 0, 0)
    volume.scatter_elements("absorber", 1, 1, 0, 0, 0, 0)
    volume.align_elements("absorber")

    class Names(hlv.UserVisitor):
        def __init__(self):
            super().__init__()
            self.seen = []

        def visit(self, element):
            self.seen.append(type(element).__name__)

    names = Names()
    lattice.accept(names)
    assert names.seen == ["Lattice", "Absorber", "Drift"]


def test_a_proton_beam_loses_energy_in_water_repeatably():
    lattice = hlv.Lattice()
    lattice.append(hlv.Absorber(0.05, "water"))
    beam = protons(2000, np.sqrt(150.0 * (150.0 + 2 * PROTON)))
    runs = []
    for _ in range(2):
        hlv.rng_set_seed(3)
        runs.append(lattice.track(beam).get_phase_space("%x %xp %y %yp %t %Pc"))
    assert np.array_equal(runs[0], runs[1])
    K = np.hypot(PROTON, runs[0][:, 5]) - PROTON
    # 5 cm of water take about 30 MeV from 150 MeV protons (published CSDA tables).
    assert 150.0 - K.mean() == pytest.approx(30.0, rel=0.05)
    assert K.std() > 0.5 and runs[0][:, 1].std() > 1.0


# Settings no matter or field can have: refused where they are given, never a run that
# gains energy in matter or loses every particle without a word.
@pytest.mark.parametrize("make, message", [
    (lambda: hlv.Absorber(-1.0, "water"), "Absorber(): the length must be a finite number of metres, at least 0"),
    (lambda: hlv.Absorber(np.inf, 36.08, 8, 16, 1), "Absorber(): the length must be a finite number"),
    (lambda: hlv.Absorber(0.01, 36.0, 1e300, 2.0, 1.0), "Material(): a medium needs 1 <= Z <= 150"),
    (lambda: hlv.Absorber(0.01, 0.0, 1e300, 2.0, 1.0), "Material(): a medium needs 1 <= Z <= 150"),
    (lambda: hlv.StoppingPower(36.0, 8, 16, 1e300), "(X0 = 36 cm, Z = 8, A = 16, density = 1e+300, I = 80 eV)"),
    (lambda: hlv.EnergyStraggling(36.0, 8, 1e-300, 1), "A = 1e-300"),
    (lambda: hlv.MultipleCoulombScattering(36.0, 8, 16, 1, 0.0), "I = 0 eV"),
    (lambda: hlv.Absorber(0.01, 36.0, 8, 16, 1, 1e300), "I = 1e+300 eV"),
    (lambda: hlv.Absorber(0.01, 1e-300, 8, 16, 1), "X0 = 1e-300 cm"),
    (lambda: hlv.MultipoleKick(np.array([0.0, np.nan])), "MultipoleKick(): the coefficients of MultipoleKick must be"),
    (lambda: hlv.MultipoleKick(np.array([np.inf])), "must be finite numbers"),
])
def test_settings_no_matter_or_field_can_have_are_refused(make, message):
    with pytest.raises(RuntimeError) as refused:
        make()
    assert message in str(refused.value)


# help() names what a refused constructor raises from Python, once.
@pytest.mark.parametrize("cls", [hlv.Absorber, hlv.MultipoleKick])
def test_help_names_the_error_a_refused_constructor_raises(cls):
    doc = " ".join(cls.__init__.__doc__.split())
    assert "refused: an error line, then RuntimeError" in doc
    assert doc.count("RuntimeError") == 1


def test_a_refused_setting_changes_nothing(capfd):
    absorber = hlv.Absorber(0.1, "water")
    for L in [-1.0, np.nan]:
        absorber.set_length(L)
        assert "Absorber::set_length() requires a finite length of at least 0 m" in capfd.readouterr().err
        assert absorber.get_length() == 0.1
    absorber.set_length(0.2)
    assert absorber.get_length() == 0.2
    kick = hlv.MultipoleKick(np.array([1.0, 2.0]))
    kick.set_Bn(np.array([np.nan]))
    assert "MultipoleKick::set_Bn(): the coefficients of MultipoleKick must be finite" in capfd.readouterr().err
    assert np.allclose(kick.get_Bn()[:, 0], [1.0, 2.0])


# Below kappa 0.01 the Landau distribution is cut where its mean is kept, which leaves about
# e^(-beta^2) / (1 - beta^2/2) of Bohr's variance xi T_max (1 - beta^2/2): a quadrature of
# the Landau density cut where its mean is ln(1/kappa) - beta^2 - (1 - Euler's gamma) gives
# 0.729 for fast protons (beta^2 0.9) and 0.970 for slow ones (0.05) at kappa 0.009.
@pytest.mark.parametrize("b2, share", [(0.9, 0.729), (0.05, 0.970)])
def test_thin_layers_leave_the_cut_landau_share_of_bohrs_variance(b2, share):
    Z_A, kappa, n = 0.55509, 0.009, 1000000
    g, r = 1.0 / np.sqrt(1.0 - b2), ELECTRON / PROTON
    T_max = 2.0 * ELECTRON * b2 * g * g / (1.0 + 2.0 * g * r + r * r)
    xi = kappa * T_max
    x_cm = xi * b2 / (0.1535374638681406 * Z_A)
    hlv.rng_set_seed(7)
    F = forces(hlv.EnergyStraggling("water"), protons(n, PROTON * np.sqrt(g * g - 1.0)), 10.0 * x_cm)
    dE = -F[:, 2] * x_cm / 100.0
    assert dE.var() / (xi * T_max * (1.0 - b2 / 2.0)) == pytest.approx(share, rel=0.02)


# --- the mean loss integrated over a step ---------------------------------------------

def bethe_water(K, m=PROTON):
    """The mean loss [MeV/cm] of the Bethe formula (no density effect) for a proton in water."""
    me, I = 0.51099895, 79.7e-6
    g = 1.0 + K / m
    bg2 = g * g - 1.0
    b2 = bg2 / (g * g)
    r = me / m
    Tmax = 2.0 * me * bg2 / (1.0 + 2.0 * g * r + r * r)
    return 0.3070749277362812 * 0.55509 / b2 * (0.5 * np.log(2.0 * me * bg2 * Tmax / I**2) - b2)


def range_between(K1, K0, per_time=False, m=PROTON):
    """The model's path [cm] (or time c t) from kinetic energy K0 down to K1, by quadrature."""
    from scipy.integrate import quad
    speed = (lambda K: np.sqrt(K * (K + 2 * m)) / (K + m)) if per_time else (lambda K: 1.0)
    # Over ln K: ranges from 1e10 MeV as well as from 100 MeV.
    return quad(lambda u: np.exp(u) / (bethe_water(np.exp(u), m) * speed(np.exp(u))), np.log(K1), np.log(K0),
                epsrel=1e-12)[0]


def energy_after(length_cm, K0=100.0, m=PROTON):
    """The kinetic energy after a path through water: the energy whose range is the range at
    K0 less the length."""
    from scipy.optimize import brentq
    return brentq(lambda K: range_between(K, K0, m=m) - length_cm, 1.0, K0, xtol=1e-12)


def through_water(length_m, K0, steps=None, n=20):
    absorber = hlv.Absorber(length_m, "water")
    absorber.disable_multiple_coulomb_scattering()
    absorber.disable_energy_straggling()
    if steps:
        absorber.set_cfx_nsteps(steps)
    lattice = hlv.Lattice()
    lattice.append(absorber)
    out = lattice.track(protons(n, np.sqrt(K0 * (K0 + 2 * PROTON))))
    return out.get_ngood(), np.hypot(PROTON, out.get_phase_space("%Pc").reshape(-1)) - PROTON


# 100 MeV protons after 4 cm of water: the same energy in ten steps (the absorber's default)
# as in a thousand, both the one the range integral of the model gives.
def test_the_mean_loss_does_not_depend_on_the_step_count():
    expected = energy_after(4.0)
    K = {steps: through_water(0.04, 100.0, steps)[1] for steps in (None, 1000)}
    assert K[None] == pytest.approx(K[1000], rel=2e-3)
    for steps in K:
        assert K[steps] == pytest.approx(expected, rel=2e-4)


# Their range in the model, down to where the Bethe loss peaks (beta^2 = e I / (2 m_e), 100 keV),
# is 77.76 mm: 85 mm of water stop every one in the absorber's ten steps, and in one step or
# ten 77.5 mm keep them all and 78 mm stop them all.
def test_protons_stop_only_where_their_range_ends():
    b2 = np.e * 79.7e-6 / (2 * 0.51099895)
    assert 7.75 < range_between(PROTON * (1 / np.sqrt(1 - b2) - 1), 100.0) < 7.78
    assert through_water(0.085, 100.0)[0] == 0
    for steps in (1, 10):
        assert through_water(0.0775, 100.0, steps)[0] == 20
        assert through_water(0.078, 100.0, steps)[0] == 0
    good, K = through_water(0.076, 100.0, 1)
    assert good == 20 and K[0] == pytest.approx(energy_after(7.6), rel=3e-3)


# In time (a Bunch6dT) the step is c dt: the momentum change of one long step takes the proton
# to the energy the range integral over time gives.
def test_the_mean_loss_over_a_time_step():
    K1 = energy_after(4.0)
    ct_mm = 10.0 * range_between(K1, 100.0, per_time=True)
    P0 = np.sqrt(100.0 * (100.0 + 2 * PROTON))
    F, _ = hlv.CollectiveEffect.compute_force(hlv.StoppingPower("water"), hlv.Bunch6dT(protons(2, P0)), ct_mm)
    assert np.hypot(PROTON, P0 + F[:, 2] * ct_mm / 1000.0) - PROTON == pytest.approx(K1, rel=2e-4)


# --- steps far longer than the range, in a child process under a time-out ---------------

def run_child(body, timeout=60):
    """Runs `body` in a fresh interpreter that has np, hlv and one(m, K) (a Bunch6d of one
    particle of mass m and kinetic energy K [MeV], charge +1) and returns its output."""
    source = textwrap.dedent("""
        import numpy as np
        import Halvetra as hlv
        def one(m, K, n=1):
            M = np.zeros((n, 6))
            M[:, 5] = np.sqrt(K * (K + 2 * m))
            return hlv.Bunch6d(m, 1.0, 1.0, M)
        """) + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", source], env=env, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the step did not end")
    assert done.returncode == 0, done.stderr
    return done.stdout


# A particle whose range ends far below the last digit of its kinetic energy (a light one of
# 1e10 MeV, an electron of 1e13 MeV): over 1e300 mm it stops, along S and in time, as
# protons and positrons do.
@pytest.mark.parametrize("m, K, medium", [(1e-6, 1e10, "water"), (ELECTRON, 1e13, "water"),
                                          (ELECTRON, 1e14, "beryllium")])
def test_a_step_far_past_the_range_ends_and_stops_the_particle(m, K, medium):
    out = run_child(f"""
        sp = hlv.StoppingPower("{medium}")
        F = hlv.CollectiveEffect.compute_force(sp, one({m}, {K}), 0.0, 1e300)[0]
        T = hlv.CollectiveEffect.compute_force(sp, hlv.Bunch6dT(one({m}, {K})), 1e300)[0]
        print(np.isnan(F).all(), np.isnan(T).all())
        """)
    assert out.split() == ["True", "True"]


# The light particle's range in water, by the Bethe loss down to where it turns into a gain
# (at 9.4 eV), is 1.06e10 mm: a step just short of it leaves the energy the range
# integral gives, a step just past it stops the particle.
def test_a_light_particle_of_1e10_mev_crosses_its_range_as_the_bethe_loss_has_it():
    m, K0 = 1e-6, 1e10
    R_mm = 10.0 * range_between(1e-4, K0, m=m)
    assert 1.06e10 < R_mm < 1.065e10
    out = run_child(f"""
        sp = hlv.StoppingPower("water")
        for dS in ({0.95 * R_mm}, {1.01 * R_mm}):
            print(hlv.CollectiveEffect.compute_force(sp, one({m}, {K0}), 0.0, dS)[0][0, 2])
        """)
    F_short, F_past = map(float, out.split())
    # Along S the force over the path is the change of the kinetic energy (m / P -> 0).
    assert K0 + F_short * 0.95 * R_mm / 1000.0 == pytest.approx(energy_after(0.095 * R_mm, K0, m), rel=1e-3)
    assert np.isnan(F_past)


# A million electrons of 1e100 MeV over 1e300 mm: minutes of sub-steps on two threads, far
# longer than the time-out.  SIGINT half a second into the call raises KeyboardInterrupt.
def test_ctrl_c_stops_a_long_stopping_power_call():
    source = textwrap.dedent(f"""
        import numpy as np
        import Halvetra as hlv
        hlv.cvar.number_of_threads = 2
        M = np.zeros((1000000, 6))
        M[:, 5] = 1e100
        bunch = hlv.Bunch6d({ELECTRON}, 1.0, 1.0, M)
        print("ready", flush=True)
        try:
            hlv.CollectiveEffect.compute_force(hlv.StoppingPower("water"), bunch, 0.0, 1e300)
            print("not interrupted")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        """)
    lines, err = lines_after_sigint(["-c", source], after=0.5, timeout=30,
                                    not_interrupted="the call was not interrupted")
    assert lines == ["KeyboardInterrupt"], err


# --- electrons and positrons beyond the tables --------------------------------------------

def electron_collision_loss(K, positron, Z_A, rho, I_eV, delta=None):
    """The collision loss [MeV/m] of an electron or positron of kinetic energy K [MeV]: the
    Rohrlich-Carlson form of the Bethe formula with the density effect delta, by default
    Sternheimer's in its high-energy form, delta = 2 ln(hbar omega_p / I) + 2 ln(beta gamma)
    - 1 (0 where that is negative), hbar omega_p = 28.816 sqrt(rho Z/A) eV.  In beryllium the
    full Sternheimer form adds a (x1 - x)^k = 0.002 to delta at 20 MeV, nothing above 25 MeV."""
    tau = K / ELECTRON
    g = tau + 1.0
    b2 = tau * (tau + 2.0) / g**2
    if positron:
        y = 1.0 / (tau + 2.0)
        F = 2.0 * np.log(2.0) - b2 / 12.0 * (23.0 + 14.0 * y + 10.0 * y**2 + 4.0 * y**3)
    else:
        F = 1.0 - b2 + (tau**2 / 8.0 - (2.0 * tau + 1.0) * np.log(2.0)) / g**2
    if delta is None:
        delta = max(2.0 * np.log(28.816 * np.sqrt(rho * Z_A) / I_eV) + np.log(tau * (tau + 2.0)) - 1.0, 0.0)
    bracket = np.log(tau**2 * (tau + 2.0) / (2.0 * (I_eV * 1e-6 / ELECTRON) ** 2)) + F - delta
    return 100.0 * rho * 0.1535374638681406 * Z_A / b2 * bracket


# In media without tables the density effect lowers the collision loss of fast electrons
# and positrons (by 23 % at 100 MeV in beryllium); the radiative loss adds K / X0.
@pytest.mark.parametrize("medium, X0, Z_A, rho, I_eV", [("beryllium", 35.28, 0.44384, 1.848, 63.7),
                                                        ("titanium", 3.56, 22.0 / 47.867, 4.54, 233.0)])
@pytest.mark.parametrize("Q", [-1.0, 1.0])
def test_fast_electrons_and_positrons_lose_the_collision_loss_with_its_density_effect(medium, X0, Z_A, rho, I_eV, Q):
    K = np.array([20.0, 35.0, 50.0, 70.0, 100.0])
    M = np.zeros((len(K), 6))
    M[:, 5] = np.sqrt(K * (K + 2.0 * ELECTRON))
    F, _ = hlv.CollectiveEffect.compute_force(hlv.StoppingPower(medium), hlv.Bunch6d(ELECTRON, 1.0, Q, M), 0.0, 0.0)
    expected = [electron_collision_loss(k, Q > 0, Z_A, rho, I_eV) + 100.0 * k / X0 for k in K]
    assert -F[:, 2] == pytest.approx(expected, rel=1e-6)


# Sternheimer's fit of the density effect, with his published constants for each medium
# (-C, x0, x1, a, k, delta0; x = log10(beta gamma)): 2 ln(10) x - C above x1, plus
# a (x1 - x)^k down to x0, delta0 10^(2 (x - x0)) below (conductors).
STERNHEIMER = {"beryllium": (2.7847, 0.0592, 1.6922, 0.8039, 2.4339, 0.14),
               "lithium": (3.1221, 0.1304, 1.6397, 0.95136, 2.4993, 0.14),
               "titanium": (4.4450, 0.0957, 3.0386, 0.1566, 3.0302, 0.12),
               "tungsten": (5.4059, 0.2167, 3.4960, 0.15509, 2.8447, 0.14)}
MEDIA = {"beryllium": (35.28, 0.44384, 1.848, 63.7), "lithium": (155.0, 0.43221, 0.534, 40.0),
         "titanium": (3.56, 22.0 / 47.867, 4.54, 233.0), "tungsten": (0.3504, 74.0 / 183.84, 19.3, 727.0)}


def sternheimer_delta(beta_gamma, C, x0, x1, a, k, delta0):
    x = np.log10(beta_gamma)
    high = 2.0 * np.log(10.0) * x - C
    return np.where(x >= x1, high, np.where(x >= x0, high + a * np.abs(x1 - x) ** k, delta0 * 100.0 ** (x - x0)))


# The high-energy form of the density effect leaves out its low-energy part, most where that
# form turns positive: the collision loss of electrons and positrons lies above the one with
# Sternheimer's fit by the stated peak there, and within 0.3 % of it from the stated energy on
# (10 keV to 1 GeV).
@pytest.mark.parametrize("medium, Q, peak, at_MeV, close_from_MeV", [
    ("beryllium", -1.0, 4.90, 1.6, 10.5), ("beryllium", 1.0, 5.03, 1.6, 10.5),
    ("lithium", -1.0, 3.97, 2.0, 9.4), ("lithium", 1.0, 4.07, 2.0, 9.4),
    ("titanium", -1.0, 7.20, 4.2, 93.0), ("titanium", 1.0, 7.42, 4.2, 94.0),
    ("tungsten", -1.0, 9.07, 7.1, 280.0), ("tungsten", 1.0, 9.38, 7.1, 285.0),
])
def test_the_density_effect_of_slow_electrons_is_left_out_by_the_stated_amount(medium, Q, peak, at_MeV,
                                                                                close_from_MeV):
    X0, Z_A, rho, I_eV = MEDIA[medium]
    K = np.geomspace(0.01, 1000.0, 2001)
    M = np.zeros((len(K), 6))
    M[:, 5] = np.sqrt(K * (K + 2.0 * ELECTRON))
    F, _ = hlv.CollectiveEffect.compute_force(hlv.StoppingPower(medium), hlv.Bunch6d(ELECTRON, 1.0, Q, M), 0.0, 0.0)
    collision = -F[:, 2] - 100.0 * K / X0
    delta = sternheimer_delta(M[:, 5] / ELECTRON, *STERNHEIMER[medium])
    fitted = np.array([electron_collision_loss(k, Q > 0, Z_A, rho, I_eV, d) for k, d in zip(K, delta)])
    excess = 100.0 * (collision / fitted - 1.0)
    assert excess.max() == pytest.approx(peak, abs=0.05)
    assert K[np.argmax(excess)] == pytest.approx(at_MeV, rel=0.05)
    assert np.abs(excess[K >= close_from_MeV]).max() < 0.3
