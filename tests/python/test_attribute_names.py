"""Attributes of library objects: a name the class does not define is refused, so that a
misspelt option cannot pass for a setting; a script's own subclasses keep theirs."""
import numpy as np
import pytest

import Halvetra as hlv


@pytest.mark.parametrize("make, wrong, meant, before", [
    (hlv.Bunch6d_twiss, "betx", "beta_x", 0.0),
    (hlv.Volume, "dt", "dt_mm", float("inf")),
    (hlv.Lattice, "verbose", "verbosity", 0),
    (hlv.Bunch6d_info, "mean_X", "mean_x", 0.0),
])
def test_a_misspelt_option_is_refused_naming_the_close_match(make, wrong, meant, before):
    obj = make()
    with pytest.raises(AttributeError, match="'%s'.*did you mean.*'%s'" % (wrong, meant)):
        setattr(obj, wrong, 10)
    assert getattr(obj, meant) == before
    assert not hasattr(obj, wrong)
    setattr(obj, meant, 10)
    assert getattr(obj, meant) == 10


def test_a_method_is_not_replaced_by_an_assignment():
    lattice = hlv.Lattice()
    with pytest.raises(AttributeError, match="read-only"):
        lattice.size = 3
    assert lattice.size() == 0


def test_the_binding_s_own_attributes_still_work():
    b = hlv.Bunch6d(hlv.electronmass, 0.0, -1.0, np.zeros((2, 6)))
    b.thisown = False
    assert not b.thisown
    b.thisown = True
    view = hlv.Beam(b)[0]          # a view sets `_owner`
    assert view._owner is not None and view.size() == 2


def test_subclasses_of_library_classes_keep_their_own_attributes():
    class Push(hlv.UserEffect):
        def __init__(self):
            super().__init__()
            self.sizes = []

        def compute_force(self, bunch, S_mm, dS_mm):
            self.sizes.append(bunch.size())
            return np.zeros((bunch.size(), 3))

    class Marked(hlv.Drift):
        pass

    push = Push()
    push.extra = 1
    drift = Marked(1.0)
    drift.label = "first"
    assert push.sizes == [] and push.extra == 1 and drift.label == "first"
