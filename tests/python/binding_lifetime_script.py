"""Misuse of object lifetimes that must end normally (run under `python3 -X dev` and under
AddressSanitizer by test_binding_lifetime.py): double deletes, deletes of views, None as
self, objects used after their release, views that outlive their container."""
import gc

import numpy as np

import Halvetra as hlv
import _Halvetra as flat


def refused(call, *args):
    try:
        call(*args)
    except TypeError:
        return
    raise AssertionError("%s%r was not refused" % (call.__name__, args))


# A value object deleted twice, then used.
frame = hlv.Frame(1, 2, 3, 0, 0, 0)
flat.delete_Frame(frame)
flat.delete_Frame(frame)
refused(frame.get_origin)
refused(flat.Frame___imul__, hlv.Frame(), frame)
del frame

# Views into containers: deleting them releases nothing; they outlive their container.
beam = hlv.Beam(3, hlv.Bunch6d(2), 1.0)
bunch = beam[2]
particle = bunch[1]
flat.delete_Bunch6d(bunch)
flat.delete_Particle(particle)
particle.x = 5.0
del beam, bunch
gc.collect()
assert particle.x == 5.0
views = [hlv.Beam(hlv.Bunch6d(2))[0][i % 2] for i in range(100)]
views += [p for p in hlv.Bunch6d(50)]
gc.collect()
assert all(v.x == 0.0 for v in views)
del views, particle

# A shared object deleted through its base class, through its own class twice, then used.
shared = hlv._TestingSharedDerived()
flat.delete__TestingShared(shared)
assert shared.get_value() == 1.0
flat.delete__TestingSharedDerived(shared)
flat.delete__TestingSharedDerived(shared)
flat.delete__TestingShared(shared)
refused(shared.get_value)
assert hlv._TestingShared.use_count(shared) == 0
del shared

# None, or an object of another class, wherever an object is required.
for call, args in [(flat.Frame_get_origin, (None,)), (flat.Frame_get_nx, (None,)),
                   (flat.Frame___imul__, (None, hlv.Frame())), (flat.Frame___itruediv__, (hlv.Frame(), None)),
                   (flat.Bunch6d_get_particle, (None, 0)), (flat._TestingShared_get_value, (None,)),
                   (flat.Bunch6d_size, (hlv.Frame(),)), (flat.rng_set, (None,))]:
    refused(call, *args)
assert flat.delete_Frame(None) is None and flat.delete__TestingShared(None) is None

# In-place operators hand back the same object, which still owns its frame.
a = hlv.Frame(1, 0, 0, 0, 0, 0)
alias = a
a /= hlv.Frame()
assert a is alias and a.thisown
del alias
gc.collect()
assert np.array_equal(a.get_origin().ravel(), [1, 0, 0])

print("ok")
