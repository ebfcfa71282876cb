"""A run's own Python override may change the elements after it: the run tracks them as
they are when it reaches them, as an element-by-element run would."""
import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816


class Editor(hlv.UserElement):
    """Applies `edit` to the element after it when the beam passes (or nothing)."""

    def __init__(self, edit=None):
        super().__init__(0.0)
        self.edit = edit
        self.target = None

    def track(self, bunch):
        if self.edit:
            self.edit(self.target)


def line(edit, before):
    """Drift, editor, the edited drift (`before` applied beforehand), two more drifts."""
    lat = hlv.Lattice()
    editor = Editor(edit)
    target = hlv.Drift(1.0)
    before(target)
    for e in (hlv.Drift(1.0), editor, target, hlv.Drift(1.0), hlv.Drift(0.5)):
        lat.append_ref(e)
    lat.set_tt_nsteps(0)
    editor.target = target
    return lat


@pytest.mark.parametrize("edit", [
    lambda d: d.set_length(3.0),                      # still a drift in a stretch
    lambda d: d.set_static_Bfield(0.0, 0.5, 0.0),     # no longer field-free
    lambda d: d.set_aperture(1e-4, 1e-4, "circular"),  # now loses the particles
], ids=["length", "field", "aperture"])
def test_an_element_changed_during_the_run_is_tracked_as_changed(edit):
    rng = np.random.default_rng(3)
    M = np.column_stack([rng.normal(0, 1, 40), rng.normal(0, 1, 40), rng.normal(0, 1, 40),
                         rng.normal(0, 1, 40), np.zeros(40), np.full(40, 2000.0)])
    b = hlv.Bunch6d(PROTON, 1.0, 1.0, M)
    edited = line(edit, lambda d: None).track(b)
    reference = line(None, edit).track(b)
    assert edited.get_phase_space("%x %xp %y %yp %t %Pc").tobytes() == \
        reference.get_phase_space("%x %xp %y %yp %t %Pc").tobytes()
    assert edited.get_ngood() == reference.get_ngood()
    unedited = line(None, lambda d: None).track(b)
    assert edited.get_phase_space("%x %t").tobytes() != unedited.get_phase_space("%x %t").tobytes()
