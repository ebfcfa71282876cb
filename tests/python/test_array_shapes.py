"""An array of the wrong shape is a ValueError wherever it is handed in, and its text says
what the call needs and what it got; the object it was handed to is left as it was."""
import numpy as np
import pytest

import Halvetra as hlv


def bunch():
    return hlv.Bunch6d(hlv.electronmass, 0.0, -1.0, np.tile([0, 0, 0, 0, 0, 100.0], (3, 1)))


def lattice():
    line = hlv.Lattice()
    line.append(hlv.Drift(1.0))
    line.append(hlv.Corrector())
    line.append(hlv.Bpm())
    return line


# (call, text the error holds); every array below has a shape its call cannot use.
WRONG_SHAPES = {
    "Bunch6d(rows)": (lambda: hlv.Bunch6d(np.ones((3, 5))), "8-. 9- or 10-column matrix as an input, got a 3 x 5"),
    "Bunch6d(species)": (lambda: hlv.Bunch6d(1.0, 0.0, 1.0, np.ones((3, 5))), "6- or 7-column matrix"),
    "Bunch6dT(rows)": (lambda: hlv.Bunch6dT(np.ones((3, 5))), "11-column matrix as an input, got a 3 x 5"),
    "Bunch6dT(species)": (lambda: hlv.Bunch6dT(1.0, 0.0, 1.0, np.ones((3, 5))), "6- or 7-column matrix"),
    "Bunch6d.set_phase_space": (lambda: bunch().set_phase_space(np.ones((3, 5))), "got a 3 x 5 matrix"),
    "Bunch6dT.set_phase_space": (lambda: hlv.Bunch6dT(bunch()).set_phase_space(np.ones((3, 5))), "6-column"),
    "Bunch6d.set_polarization": (lambda: bunch().set_polarization(0.0, np.ones((3, 2))), "3-column matrix"),
    "Bunch6dT.set_polarization": (lambda: hlv.Bunch6dT(bunch()).set_polarization(0.0, np.ones((2, 3))),
                                  "got a 2 x 3 matrix"),
    "Bunch6d.kick": (lambda: bunch().kick(np.ones((3, 2)), 1.0), "force matrix of 3 columns"),
    "TransferLine": (lambda: hlv.TransferLine(np.ones((3, 2)), 100.0), "7-to-11-column matrix"),
    "Lattice.set_elements_offsets": (lambda: lattice().set_elements_offsets(np.ones((2, 7))),
                                     "as many rows as elements in the lattice (3), got a 2 x 7"),
    "Lattice.set_correctors_strengths": (lambda: lattice().set_correctors_strengths(np.ones((1, 3))),
                                         "2-column matrix"),
    "Lattice.orbit_correction": (lambda: lattice().orbit_correction(np.ones((3, 3)), bunch()),
                                 "(2 x 2), got a 3 x 3"),
    "Lattice.set_bpm_resolution": (lambda: lattice().set_bpm_resolution(np.ones(2)), "(1), got 2"),
    "Element.set_offsets": (lambda: lattice()[0].set_offsets(np.ones((2, 2))), "at least 7 values"),
    "Volume.set_s0": (lambda: hlv.Volume().set_s0(np.ones((2, 2))), "at least 7 values"),
    "Element.get_field": (lambda: hlv.Drift(1.0).get_field(np.ones(3), np.ones(2), 0.0, 0.0), "got 3, 2, 1 and 1"),
    "LongRangeWakefield": (lambda: hlv.LongRangeWakefield(np.ones((2, 2)), np.ones((3, 1)), np.ones((3, 1))),
                           "same size, got 2 x 2, 3 x 1"),
    "SpaceCharge_PIC.set_mirror": (lambda: hlv.SpaceCharge_PIC_FreeSpace(8, 8, 8).set_mirror(np.ones((2, 2))),
                                   "1 value (z [m]) or 7"),
}


@pytest.mark.parametrize("call, text", WRONG_SHAPES.values(), ids=WRONG_SHAPES.keys())
def test_a_wrong_shape_is_a_value_error_naming_the_shape_needed(call, text, capfd):
    with pytest.raises(ValueError) as e:
        call()
    assert text in str(e.value)
    assert capfd.readouterr().err == ""


def test_a_refused_array_leaves_the_object_as_it_was():
    b = bunch()
    before = b.get_phase_space("%x %xp %y %yp %t %Pc %Sx %Sy %Sz")
    for bad in (lambda: b.set_phase_space(np.ones((2, 5))), lambda: b.set_polarization(0.5, np.ones((2, 3)))):
        with pytest.raises(ValueError):
            bad()
        assert np.array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc %Sx %Sy %Sz"), before)
    line = lattice()
    line.set_elements_offsets(np.tile([0.001, 0, 0, 1, 0, 0, 0], (3, 1)))
    with pytest.raises(ValueError):
        line.set_elements_offsets(np.zeros((3, 6)))
    assert np.allclose(line.get_elements_offsets()[:, 0], 0.001)


def test_an_unknown_distribution_name_warns_naming_the_fallback(capfd):
    g = hlv.Bunch6dT_Generator()
    g.q_total, g.ref_ekin, g.sig_x, g.sig_y, g.sig_z = 0.1, 1.0, 1.0, 1.0, 1.0
    g.sig_px = g.sig_py = g.sig_ekin = 1.0
    g.dist_x, g.dist_y = "gausian", "Uniform"
    b = hlv.Bunch6dT(g, 1000)
    assert len(b) == 1000
    assert capfd.readouterr().err == ("warning: Bunch6dT_Generator: unknown distribution 'gausian' for dist_x, "
                                      "the gaussian is used instead\n")
    X = b.get_phase_space("%X")[:, 0]
    # The fallback is the gaussian: about 0.27 % of the bunch beyond 3 sigma, none at all
    # for a uniform profile of that rms.
    assert 0 < np.sum(np.abs(X - X.mean()) > 3 * X.std()) < 10
