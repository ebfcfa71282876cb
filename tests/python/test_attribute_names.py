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
    (lambda: hlv.Bunch6d(2), "s", "S", 0.0),
    (lambda: hlv.Bunch6dT(2), "T", "t", 0.0),
    (hlv.Particle, "Xp", "xp", 0.0),
    (lambda: hlv.Bunch6d(2)[1], "X", "x", 0.0),        # a view into a bunch
    (hlv.ParticleT, "pz", "Pz", 0.0),
    (lambda: hlv.BeamT(hlv.Bunch6dT(2))[0], "T", "t", 0.0),   # a view into a train
])
def test_a_misspelt_option_is_refused_naming_the_close_match(make, wrong, meant, before):
    obj = make()
    with pytest.raises(AttributeError, match="'%s'.*did you mean.*'%s'" % (wrong, meant)):
        setattr(obj, wrong, 10)
    assert getattr(obj, meant) == before
    assert not hasattr(obj, wrong)
    setattr(obj, meant, 10)
    assert getattr(obj, meant) == 10


@pytest.mark.parametrize("train, bunch", [(hlv.Beam, hlv.Bunch6d), (hlv.BeamT, hlv.Bunch6dT)])
def test_a_train_refuses_a_misspelt_name_and_keeps_its_methods(train, bunch):
    beam = train(bunch(3))
    with pytest.raises(AttributeError, match="'Size'.*did you mean.*'size'"):
        beam.Size = 2
    with pytest.raises(AttributeError, match="read-only"):
        beam.size = 2
    assert beam.size() == 1 and len(beam[0]) == 3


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

    class Tagged(hlv.Bunch6d):
        pass

    push = Push()
    push.extra = 1
    drift = Marked(1.0)
    drift.label = "first"
    bunch = Tagged(2)
    bunch.source = "gun"
    assert push.sizes == [] and push.extra == 1 and drift.label == "first"
    assert bunch.source == "gun" and len(bunch) == 2
