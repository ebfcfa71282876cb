"""Object lifetime across the boundary: ownership, release, views and shared holders."""
import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import Halvetra as hlv
import _Halvetra as flat


def test_the_misuse_script_ends_normally_in_development_mode():
    script = os.path.join(os.path.dirname(__file__), "binding_lifetime_script.py")
    run = subprocess.run([sys.executable, "-X", "dev", script], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().endswith("ok")
    assert "memory leak" not in run.stdout


def test_a_deleted_value_object_refuses_later_use():
    frame = hlv.Frame()
    assert frame.thisown
    assert flat.delete_Frame(frame) is None
    assert not frame.thisown
    with pytest.raises(TypeError, match="argument 1 of type 'Frame const \\*'"):
        frame.get_nx()
    flat.delete_Frame(frame)  # a second release does nothing


def test_a_view_owns_nothing_and_keeps_its_container_alive():
    beam = hlv.Beam(hlv.Bunch6d(2))
    bunch = beam[0]
    particle = bunch[1]
    assert not bunch.thisown and bunch._owner is beam
    assert not particle.thisown and particle._owner is bunch
    particle.x = 7.0
    flat.delete_Bunch6d(bunch)  # not the view's to release
    flat.delete_Particle(particle)
    del beam, bunch
    gc.collect()
    assert particle.x == 7.0


def test_releasing_through_a_base_class_releases_only_the_temporary_holder():
    derived = hlv._TestingSharedDerived()
    assert hlv._TestingShared.use_count(derived) == 2  # the proxy's holder and the call's own
    flat.delete__TestingShared(derived)
    assert hlv._TestingShared.use_count(derived) == 2
    flat.delete__TestingSharedDerived(derived)
    assert hlv._TestingShared.use_count(derived) == 0
    with pytest.raises(TypeError, match="argument 1 of type '_TestingShared const \\*'"):
        derived.get_value()


def test_in_place_operators_return_the_same_object():
    a = hlv.Frame(1, 0, 0, 0, 0, 0)
    h = a
    a *= hlv.Frame(0, 1, 0, 0, 0, 0)
    assert a is h and a.thisown
    assert np.array_equal(h.get_origin().ravel(), [1, 1, 0])
