"""Elements along S whose field or strength is NaN: no step leaves a particle with a
coordinate that is not finite.  Every particle is lost where it enters the element, at a
finite S and with the coordinates it had there, and a magnet whose strength is still NaN
when it is tracked says so."""
import math

import numpy as np
import pytest

import Halvetra as hlv

nan = float("nan")
PROTON = 938.27208816
P = 1000.0
BEFORE = 0.5   # m of drift in front of the element


def protons(n=40):
    """More particles than a block of the vectorised kernels, the last block part-filled."""
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-2.0, 2.0, n)
    M[:, 1] = np.linspace(0.5, -0.5, n)
    M[:, 2] = np.linspace(1.0, -1.0, n)
    M[:, 3] = 0.3
    M[:, 5] = P
    return hlv.Bunch6d(PROTON, 1.0, 1.0, M)


def with_setting(make, edit):
    e = make()
    edit(e)
    return e


class Poisoning(hlv.UserElement):
    """A script that writes NaN slopes into every particle."""

    def track(self, bunch):
        M = bunch.get_phase_space("%x %xp %y %yp %t %Pc")
        M[:, 1] = nan
        bunch.set_phase_space(M)


# (element, the NaN setting its error line names, or None where none is written)
CASES = {
    "solenoid": (lambda: hlv.Solenoid(1.0, nan, 0.0), "Solenoid::track_beam(): the field"),
    "sbend angle": (lambda: with_setting(lambda: hlv.SBend(1.0, 0.1, P), lambda b: b.set_angle(nan)), None),
    "sbend gradient": (lambda: with_setting(lambda: hlv.SBend(1.0, 0.1, P), lambda b: b.set_K1(nan)), None),
    "sbend edge": (lambda: with_setting(lambda: hlv.SBend(1.0, 0.1, P), lambda b: b.set_E1(nan)), None),
    "thin sbend": (lambda: with_setting(lambda: hlv.SBend(0.0, 0.1, P), lambda b: b.set_K1L(nan)), None),
    "quadrupole, strength without K1": (lambda: with_setting(lambda: hlv.Quadrupole(1.0, 5.0),
                                                             lambda q: q.set_strength(nan)),
                                        "Quadrupole::track_beam(): the strength"),
    "quadrupole, NaN K1": (lambda: hlv.Quadrupole(1.0, P, nan), "Quadrupole::track_beam(): the strength"),
    "thin quadrupole": (lambda: hlv.Quadrupole(0.0, nan), "Quadrupole::track_beam(): the strength"),
    "sextupole": (lambda: hlv.Sextupole(0.5, P, nan), "Sextupole::track_beam(): the strength"),
    "thin sextupole": (lambda: hlv.Sextupole(0.0, nan), "Sextupole::track_beam(): the strength"),
    "multipole": (lambda: hlv.Multipole(0.3, P, np.array([0.0, nan])), "Multipole::track_beam(): a coefficient"),
    "thin multipole": (lambda: hlv.Multipole(0.0, P, np.array([0.0, nan])),
                       "Multipole::track_beam(): a coefficient"),
    "corrector": (lambda: hlv.Corrector(0.2, nan, 0.0), "Multipole::track_beam(): a coefficient"),
    "constant field": (lambda: with_setting(lambda: hlv.ConstantField(1.0),
                                            lambda c: c.set_static_Bfield(0.0, nan, 0.0)), None),
    "transfer line": (lambda: hlv.TransferLine(np.array([[0, 1, 0, 0, 1, 0, 0], [2, nan, 0.5, 0.25, 1, -0.5, 0.3]]),
                                               P), None),
    "standing-wave cavity": (lambda: hlv.SW_Structure(nan, 3e9, 0.05, 0.05), None),
    "script": (lambda: Poisoning(0.5), None),
}


@pytest.mark.parametrize("name", CASES)
def test_every_particle_is_lost_where_it_enters_an_element_with_a_nan_setting(name, capfd):
    make, setting = CASES[name]
    line = hlv.Lattice()
    line.append(hlv.Drift(BEFORE))
    line.append(make())
    line.append(hlv.Drift(0.5))
    out = line.track(protons())
    err = capfd.readouterr().err

    # The state at the element's entrance, from the drift alone.
    entrance = hlv.Lattice()
    entrance.append(hlv.Drift(BEFORE))
    expected = entrance.track(protons()).get_phase_space("%x %xp %y %yp %t %Pc")

    assert out.size() == 0
    lost = line.get_lost_particles()
    assert lost.shape[0] == expected.shape[0]
    # Within rounding: the integrators carry slopes as momenta.
    assert lost[:, 6] == pytest.approx(np.full(lost.shape[0], BEFORE), abs=1e-12)
    order = np.argsort(lost[:, 10])
    assert lost[order, :6] == pytest.approx(expected, rel=1e-12, abs=1e-12)
    if setting:
        assert setting + " is NaN" in err
        assert "the particles are lost where they enter it" in err
    else:
        assert "is NaN" not in err


def test_a_quadrupole_given_only_a_normalised_strength_still_takes_it_from_autophase(capfd):
    # The NaN of a normalised quadrupole is not an unknown strength: autophase fills it in.
    line = hlv.Lattice()
    line.append(hlv.Quadrupole(0.5, nan, 2.0))
    out = line.track(protons(3))
    assert out.size() == 3
    assert line[0].get_strength() == pytest.approx(P * 2.0 * 0.5, rel=1e-15)
    assert "is NaN" not in capfd.readouterr().err


def test_a_particle_the_lattice_is_given_with_a_nan_slope_is_lost_at_the_first_drift():
    M = np.array([[1.0, nan, 0.0, 0.0, 0.0, P], [1.0, 0.5, 0.0, 0.0, 0.0, P]])
    line = hlv.Lattice()
    for L in (0.5, 0.25):
        line.append(hlv.Drift(L))
    out = line.track(hlv.Bunch6d(PROTON, 1.0, 1.0, M))
    assert np.all(np.isfinite(out.get_phase_space("%x %xp %y %yp %t %Pc")))
    assert out.size() == 1
    lost = line.get_lost_particles()
    assert lost.shape[0] == 1 and lost[0, 6] == 0.0 and lost[0, 0] == 1.0


def test_backwards_the_particles_are_lost_at_the_exit_they_enter_by():
    q = hlv.Quadrupole(1.0, P, nan)
    line = hlv.Lattice()
    line.append(hlv.Drift(0.5))
    line.append(q)
    line.append(hlv.Drift(0.5))
    out = line.btrack(protons(3))   # from S = 0 down: the quadrupole's exit is at S = -0.5
    assert out.size() == 0
    assert np.all(line.get_lost_particles()[:, 6] == -0.5)
