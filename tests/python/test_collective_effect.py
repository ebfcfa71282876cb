"""Collective effects attached to elements, and their forces asked for from a script."""
import numpy as np
import pytest

import Halvetra as hlv


def named(name, length=1.0):
    e = hlv._TestingElement(length)
    e.set_name(name)
    return e


def owners(element):
    return [effect.get_element().get_name() for effect in element.get_collective_effects()]


def test_forces_and_added_bunch_of_a_script_call():
    bunch = hlv.Bunch6d(3)
    bunch[1].S_lost = 0.0
    forces, added = hlv._TestingEffect().compute_force(bunch, 0.0, 10.0)
    assert isinstance(forces, np.ndarray) and forces.shape == (3, 3)
    assert forces.tolist() == [[1, 2, 3], [0, 0, 0], [1, 2, 3]]  # the lost particle feels nothing
    assert type(added) is hlv.Bunch6d and added.size() == 0
    forces, added = hlv._TestingEffect().compute_force(hlv.Bunch6dT(2), 1.0)
    assert forces.shape == (2, 3) and type(added) is hlv.Bunch6dT


def test_an_element_stores_clones_bound_to_itself():
    effect = hlv._TestingEffect()
    element = named("owner")
    element.add_collective_effect(effect)
    element.add_collective_effect(effect)
    assert effect.get_element() is None  # the caller's effect is not stored
    stored = element.get_collective_effects()
    assert [type(e) for e in stored] == [hlv._TestingEffect] * 2
    assert owners(element) == ["owner", "owner"]


def test_a_clone_and_an_assigned_element_own_rebound_effects():
    source = named("source")
    source.add_collective_effect(hlv._TestingEffect())
    clone = source.clone()
    clone.set_name("clone")
    assert owners(clone) == ["clone"] and owners(source) == ["source"]
    target = named("target")
    target.add_collective_effect(hlv._TestingEffect())
    target.add_collective_effect(hlv._TestingEffect())
    target.__assign__(source)
    target.set_name("target")
    assert owners(target) == ["target"]
    target.clear_collective_effects()
    assert target.get_collective_effects() == [] and owners(source) == ["source"]


def test_an_effect_outlives_its_element_without_an_owner():
    element = named("gone")
    element.add_collective_effect(hlv._TestingEffect())
    effect = element.get_collective_effects()[0]
    del element
    assert effect.get_element() is None


def test_only_effects_are_attached():
    with pytest.raises(TypeError, match="in method 'Element_add_collective_effect', argument 2 of type "
                                        "'std::shared_ptr< CollectiveEffect >'"):
        named("x").add_collective_effect(hlv._TestingElement())
