"""Every element class that the module exports keeps the contract of Element: a clone is
of its own class, names and apertures round-trip, and an element handed out through the
base comes back as its own class."""
import inspect
import math

import numpy as np
import pytest

import Halvetra as hlv

def _frozen_bunch():
    b = hlv.Bunch6dT(3)
    for p, x in zip(b, (0.0, 1.0, 2.0)):
        p.mass, p.Q, p.N, p.X, p.Y, p.Z = 938.27208816, 1.0, 1e6, x, 0.5 * x, -x
    return b


def _lattice_of(*elements):
    lattice = hlv.Lattice()
    for e in elements:
        lattice.append(e)
    return lattice


def _volume_of(*elements):
    volume = hlv.Volume()
    for z, e in enumerate(elements):
        volume.add(e, 0, 0, 2.0 * z)
    return volume


# One example per exported element class, made with a few settings of its own.  A family
# that exports a class adds its line here; None marks a class that has no instances of its
# own (abstract).
EXAMPLES = {
    "_TestingElement": lambda: hlv._TestingElement(2.0, 3),
    "_TestingElementDerived": lambda: hlv._TestingElementDerived(0.5, 7),
    "_TestingTemplateElement_d": lambda: hlv._TestingTemplateElement_d(),
    "TransferLine": lambda: hlv.TransferLine(
        np.array([[0, 1, 0, 0, 1, 0, 0], [2, 2, 0.5, 0.25, 1, -0.5, 0.3]], dtype=float), 1000.0),
    "Quadrupole": lambda: hlv.Quadrupole(0.4, 1000.0, 1.5),
    "SBend": lambda: hlv.SBend(1.0, 0.1, 1000.0, 0.01, 0.02, 0.3),
    "Sextupole": lambda: hlv.Sextupole(0.3, 1000.0, 2.0),
    "Multipole": lambda: hlv.Multipole(0.3, 1000.0, np.array([0.0, 0.1])),
    "Corrector": lambda: hlv.Corrector(0.2, 1.0, -0.5),
    "Solenoid": lambda: hlv.Solenoid(0.5, 1.0, 0.02),
    "Coil": lambda: hlv.Coil(0.2, 1.0, 0.05),
    "Undulator": lambda: hlv.Undulator(0.05, 1.0, 10),
    "ToroidalHarmonics": lambda: hlv.ToroidalHarmonics(1.0, 0.6),
    "AdiabaticMatchingDevice": lambda: hlv.AdiabaticMatchingDevice(0.1, 5.0, 10.0),
    "Aperture_1d": lambda: hlv.Aperture_1d(np.linspace(0.01, 0.005, 11), 0.01),
    "GenericField": None,
    "ConstantField": lambda: hlv.ConstantField(1.5),
    "TimeDependent_Field": lambda: hlv.TimeDependent_Field(0.5),
    "Drift": lambda: hlv.Drift(1.5),
    "Absorber": lambda: hlv.Absorber(0.1, "water"),
    "Bpm": lambda: hlv.Bpm(0.1, 0.01, 0.02),
    "Screen": lambda: hlv.Screen(),
    "LaserBeam": lambda: hlv.LaserBeam(2.5),
    "Lattice": lambda: _lattice_of(hlv._TestingElement(1.5), hlv._TestingElement(0.5)),
    "Volume": lambda: _volume_of(hlv.Drift(1.5), hlv.Quadrupole(0.4, 1000.0, 1.5)),
    "UserElement": lambda: hlv.UserElement(1.5),
    "UserField": lambda: hlv.UserField(1.5),
    "SpaceCharge_Field": lambda: hlv.SpaceCharge_Field(_frozen_bunch(), 8, 8, 8),
    "SpaceCharge_Field_LongCylinder": lambda: hlv.SpaceCharge_Field_LongCylinder(_frozen_bunch(), 8, 8, 8, 1, 0.01),
    "SpaceCharge_Field_HorizontalPlates": lambda: hlv.SpaceCharge_Field_HorizontalPlates(_frozen_bunch(), 8, 8, 8, 1, 0.01),
    "RF_Field": None,
    "RF_FieldMap": lambda: hlv.RF_FieldMap(*([np.ones((4, 4, 5))] * 6), 0.0, 0.0, 0.01, 0.01, 0.01, -1, 1e9, 1),
    "RF_FieldMap_CINT": lambda: hlv.RF_FieldMap_CINT(*([np.ones((4, 4, 5))] * 3), 0, 0, 0,
                                                     0.0, 0.0, 0.01, 0.01, 0.01, -1, 1e9, 1),
    "RF_FieldMap_2d": lambda: hlv.RF_FieldMap_2d(*([np.ones((5, 4))] * 4), 0.01, 0.01, -1, 1e9, 1),
    "RF_FieldMap_2d_CINT": lambda: hlv.RF_FieldMap_2d_CINT(0, 0, np.ones((5, 4)), np.ones((5, 4)),
                                                           0.01, 0.01, -1, 1e9, 1),
    "RF_FieldMap_1d": lambda: hlv.RF_FieldMap_1d(np.ones(11), 0.01, -1, 1e9, 1),
    "RF_FieldMap_1d_CINT": lambda: hlv.RF_FieldMap_1d_CINT(np.ones(11), 0.01, -1, 1e9, 1),
    "Pillbox_Cavity": lambda: hlv.Pillbox_Cavity(np.array([[1e6, 2e5]]), 3e9, 0.05, 0.03),
    "SW_Structure": lambda: hlv.SW_Structure(1e6, 3e9, 0.05, 0.05),
    "TW_Structure": lambda: hlv.TW_Structure(1e6, 0, 3e9, 2 * math.pi / 3, 0.05),
    "TW_Field": lambda: hlv.TW_Field(2e7, np.full(3, 1e4), np.full(3, 5e3), np.full(3, 0.02), 3e9,
                                     2 * math.pi / 3, 1),
    "BroadbandDielectricStructure": lambda: hlv.BroadbandDielectricStructure(0, 0, 0.001, 0.001, 0.001, 0.002,
                                                                             10.0, 30.0, 3),
    "Static_Electric_FieldMap": lambda: hlv.Static_Electric_FieldMap(np.zeros((4, 5, 6)), 0.0, 0.0, 0.001),
    "Static_Magnetic_FieldMap": lambda: hlv.Static_Magnetic_FieldMap(np.ones((4, 4, 4))),
    "Static_Magnetic_FieldMap_1d": lambda: hlv.Static_Magnetic_FieldMap_1d(np.ones(8), 0.001),
    "Static_Magnetic_FieldMap_1d_CINT": lambda: hlv.Static_Magnetic_FieldMap_1d_CINT(np.ones(8), 0.001),
    "Static_Magnetic_FieldMap_2d": lambda: hlv.Static_Magnetic_FieldMap_2d(np.zeros((6, 4)), np.ones((6, 4)), 0.001, 0.001),
    "Static_Magnetic_FieldMap_2d_CINT": lambda: hlv.Static_Magnetic_FieldMap_2d_CINT(np.zeros((6, 4)), np.ones((6, 4)), 0.001, 0.001),
    "ElectronCooler": lambda: hlv.ElectronCooler(1.5, 0.01, 0.01, 1e14, 0.1),
}


def exported_element_classes():
    return sorted(name for name, cls in vars(hlv).items()
                  if inspect.isclass(cls) and issubclass(cls, hlv.Element) and cls is not hlv.Element)


def example(name):
    if EXAMPLES.get(name) is None:
        pytest.skip(f"{name} has no instances of its own")
    return EXAMPLES[name]()


def test_every_exported_element_class_has_an_example():
    assert sorted(set(exported_element_classes()) - set(EXAMPLES)) == []


@pytest.mark.parametrize("name", exported_element_classes())
def test_a_clone_is_an_independent_object_of_the_same_class(name):
    element = example(name)
    element.set_name("original")
    clone = element.clone()
    assert type(clone) is type(element)
    assert clone.get_name() == "original"
    assert clone.get_length() == element.get_length()
    clone.set_name("clone")
    assert element.get_name() == "original"


@pytest.mark.parametrize("name", exported_element_classes())
def test_name_and_aperture_round_trip(name):
    element = example(name)
    element.set_name("Q1 \u00e9")
    element.set_aperture(0.01, 0.005, "rectangular")
    assert element.get_name() == "Q1 \u00e9"
    assert (element.get_aperture_x(), element.get_aperture_y()) == (0.01, 0.005)
    assert element.get_aperture_shape() == "rectangular"
    assert element.get_aperture_area() == pytest.approx(2e-4, rel=1e-15)
    assert element.clone().get_aperture_shape() == "rectangular"


@pytest.mark.parametrize("name", exported_element_classes())
def test_an_element_handed_out_through_the_base_comes_back_as_its_own_class(name):
    element = example(name)
    back = hlv._testing_as_element(element)
    assert type(back) is type(element)
    back.set_name("shared")
    assert element.get_name() == "shared"  # the same object, not a copy


def test_an_unexported_class_comes_back_as_its_nearest_exported_base():
    assert type(hlv._testing_unexported_element()) is hlv._TestingElementDerived


def test_an_empty_element_pointer_comes_back_as_none():
    assert hlv._testing_no_element() is None


def test_a_result_proxy_keeps_its_element_alive():
    back = hlv._testing_as_element(hlv._TestingElementDerived(0.5))
    assert back.get_length() == 0.5
    assert math.isinf(back.clone().get_width())


# The same guard for collective effects: one example per exported effect class.
def standing_wave_cavity():
    cavity = hlv.SW_Structure(2e7, 12e9, 0.0125, 0.5)
    cavity.set_t0(0.0)
    return cavity


EFFECT_EXAMPLES = {
    "_TestingEffect": lambda: hlv._TestingEffect(),
    "UserEffect": None,
    "MultipleCoulombScattering": lambda: hlv.MultipleCoulombScattering("water"),
    "EnergyStraggling": lambda: hlv.EnergyStraggling("water"),
    "StoppingPower": lambda: hlv.StoppingPower("water"),
    "BeamLoading": lambda: hlv.BeamLoading(3, 3e9, 2.0, np.array([1e4]), np.array([5e3]), np.array([0.01])),
    "BeamLoadingSW": lambda: hlv.BeamLoadingSW(standing_wave_cavity(), 1e4, 5e3, 0.5, 0.511, -1.0, 0.5),
    "Wakefield_1d": lambda: hlv.Wakefield_1d(np.array([0.0, -1.0]), np.array([2.0, 1.0]), 0.001),
    "Wakefield_1d_CINT": lambda: hlv.Wakefield_1d_CINT(np.array([0.0, -1.0]), np.array([2.0, 1.0]), 0.001),
    "ShortRangeWakefield": lambda: hlv.ShortRangeWakefield(0.004, 0.008, 0.0105),
    "ResistiveWallWake": lambda: hlv.ResistiveWallWake(0.005, 5.8e7),
    "LongRangeWakefield": lambda: hlv.LongRangeWakefield(1.0, 1.0, 100.0, 0.0, 1.0),
    "IncoherentSynchrotronRadiation": lambda: hlv.IncoherentSynchrotronRadiation(True, True),
    "MultipoleKick": lambda: hlv.MultipoleKick(np.array([0.0, 1.0])),
    "IntraBeamScattering": lambda: hlv.IntraBeamScattering(4, 4, 4),
}


def exported_effect_classes():
    return sorted(name for name, cls in vars(hlv).items()
                  if inspect.isclass(cls) and issubclass(cls, hlv.CollectiveEffect) and cls is not hlv.CollectiveEffect)


def test_every_exported_effect_class_has_an_example():
    assert sorted(set(exported_effect_classes()) - set(EFFECT_EXAMPLES)) == []


@pytest.mark.parametrize("name", exported_effect_classes())
def test_an_attached_effect_comes_back_as_its_own_class_with_a_force_per_particle(name):
    if EFFECT_EXAMPLES.get(name) is None:
        pytest.skip(f"{name} has no instances of its own")
    effect = EFFECT_EXAMPLES[name]()
    element = hlv._TestingElement(1.0)
    element.add_collective_effect(effect)
    (stored,) = element.get_collective_effects()
    assert type(stored) is type(effect)
    bunch = hlv.Bunch6d(4)
    for p in bunch:
        p.mass, p.Q, p.N, p.Pc = 938.27208816, 1.0, 1.0, 100.0
    forces, added = hlv.CollectiveEffect.compute_force(stored, bunch, 0.0, 1.0)
    assert forces.shape == (4, 3) and type(added) is hlv.Bunch6d
