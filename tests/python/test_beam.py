import gc
import math
import weakref

import numpy as np
import pytest

import Halvetra as hlv

PROTON = 938.27208816


def train_bunch():
    """Alive particles at t = 1, 2, 6 (mean 3) and a lost one at t = 100."""
    b = hlv.Bunch6d(4)
    for p, t in zip(b, (1.0, 100.0, 2.0, 6.0)):
        p.mass, p.Q, p.N, p.Pc, p.t = PROTON, 1.0, 1.0, 100.0, t
    b[1].S_lost = 0.0
    return b


def alive_mean_t(b):
    return b.get_average_particle().t


def test_counted_construction_spaces_alive_means_and_leaves_lost_particles():
    x = train_bunch()
    beam = hlv.Beam(3, x, 25.0)
    assert len(beam) == beam.size() == 3
    assert [alive_mean_t(b) for b in beam] == pytest.approx([3.0, 28.0, 53.0], abs=1e-12)
    assert [b[1].t for b in beam] == [100.0] * 3
    assert beam[0][0].t == 1.0 and x[0].t == 1.0
    assert len(hlv.Beam(0, x, 1.0)) == 0 and len(hlv.Beam(x)) == 1 and len(hlv.Beam()) == 0
    with pytest.raises(TypeError, match="Wrong number or type of arguments for overloaded function 'new_Beam'"):
        hlv.Beam(x, 1.0)


def test_append_forms():
    x = train_bunch()
    beam = hlv.Beam()
    beam.append(x, 10.0)
    x[0].t = 50.0
    assert beam[0][0].t == 1.0, "the beam holds its own copy"
    beam.append(train_bunch(), 25.0)
    assert alive_mean_t(beam[1]) == pytest.approx(28.0)
    assert beam.append(0, x, 10.0) is None and len(beam) == 2
    beam.append(2, beam[0], 10.0)
    assert [alive_mean_t(b) for b in beam][2:] == pytest.approx([38.0, 48.0])
    beam.append(x)
    assert beam[4][0].t == 50.0
    with pytest.raises(TypeError, match="invalid null reference in method 'Beam_append', "
                                        "argument 2 of type 'Bunch6d const &'"):
        beam.append(None)

    bT = hlv.BeamT(hlv.Bunch6dT(train_bunch(), 0.0))
    bT.append(hlv.Bunch6dT(train_bunch(), 0.0), 5.0)
    assert bT[1].get_average_particle().Z == pytest.approx(5.0)


def test_bunches_of_a_beam_are_views():
    beam = hlv.Beam(2, train_bunch(), 10.0)
    beam[0].drift(1.0)
    assert beam[0].S == 1.0 and beam[1].S == 0.0
    beam[1][0].x = 3.0
    assert beam[1][0].x == 3.0
    beam[0].kick(np.zeros((4, 3)), 1.0)
    alive = weakref.ref(beam)
    first = beam[0]
    del beam
    gc.collect()
    assert alive() is not None and first.S == 1.0 and len(first) == 4
    del first
    gc.collect()
    assert alive() is None
    with pytest.raises(RuntimeError, match="^index out of range$"):
        hlv.Beam()[0]
    with pytest.raises(RuntimeError, match="^index out of range$"):
        hlv.BeamT()[-1]


def test_iteration_over_beams():
    beam = hlv.Beam(3, train_bunch(), 1.0)
    for b in beam:
        b.S = 7.0
    assert [b.S for b in beam] == [7.0] * 3
    assert list(hlv.BeamT()) == []
    assert [len(b) for b in hlv.BeamT(beam)] == [4] * 3


def test_assign_keeps_one_bunch():
    beam = hlv.Beam(5, train_bunch(), 1.0)
    same = beam.__assign__(beam[3])
    assert len(beam) == 1 and len(same) == 1
    same[0].S = 4.0
    assert beam[0].S == 4.0
    assert alive_mean_t(beam[0]) == pytest.approx(6.0)


def test_time_domain_trains():
    beam = hlv.Beam(train_bunch())
    far = train_bunch()
    far.S = 9.0
    beam.append(far)
    plain = hlv.BeamT(beam)
    assert [b[0].Z for b in plain] == [0.0, 9000.0]
    placed = hlv.BeamT(beam, hlv.Frame(0, 0, 0, 0, 0.2, 0))
    assert placed[1].get_average_particle().Z == pytest.approx(placed[0].get_average_particle().Z)
    with pytest.raises(TypeError):
        hlv.BeamT(beam, hlv.Frame(), 1)


def prototypes(function, *lines):
    return (f"Wrong number or type of arguments for overloaded function '{function}'.\n"
            "  Possible C/C++ prototypes are:\n" + "".join(f"    {line}\n" for line in lines))


# The overload message lists the prototypes in their documented order, whatever order
# the arguments are tried in.
@pytest.mark.parametrize("call, text", [
    (lambda: hlv.Beam(1, 2), prototypes(
        "new_Beam", "Beam::Beam(Bunch6d const &)", "Beam::Beam(size_t,Bunch6d const &,double)",
        "Beam::Beam()")),
    (lambda: hlv.BeamT(1, 2, 3, 4), prototypes(
        "new_BeamT", "BeamT::BeamT(Beam const &)", "BeamT::BeamT(Bunch6dT const &)",
        "BeamT::BeamT(Beam const &,Frame const &,bool)", "BeamT::BeamT(Beam const &,Frame const &)",
        "BeamT::BeamT(size_t,Bunch6dT const &,double)", "BeamT::BeamT()")),
    (lambda: hlv.Bunch6dT(1, 2, 3, 4, 5), prototypes(
        "new_Bunch6dT", "Bunch6dT::Bunch6dT(size_t)", "Bunch6dT::Bunch6dT()",
        "Bunch6dT::Bunch6dT(double,double,double,MatrixNd const &)",
        "Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t,double)",
        "Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t)",
        "Bunch6dT::Bunch6dT(MatrixNd const &)", "Bunch6dT::Bunch6dT(Bunch6dT_Generator const &,size_t)",
        "Bunch6dT::Bunch6dT(Bunch6d const &,double,bool)", "Bunch6dT::Bunch6dT(Bunch6d const &,double)",
        "Bunch6dT::Bunch6dT(Bunch6d const &)", "Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &,bool)",
        "Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &)", "Bunch6dT::Bunch6dT(std::string const &)")),
] + [
    (lambda cls=cls: cls().displaced(1, 2), prototypes(
        f"{cls.__name__}_displaced", *(f"{cls.__name__}::displaced({','.join(['double'] * n)}) const"
                                       for n in (3, 4, 7))))
    for cls in (hlv.Bunch6d, hlv.Bunch6dT)
])
def test_overload_messages_list_the_prototypes_in_order(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).endswith(text)


def test_a_single_argument_is_tried_as_a_bunch_before_a_beam():
    assert len(hlv.BeamT(hlv.Bunch6dT(2))) == 1
    assert len(hlv.BeamT(hlv.Beam(3, train_bunch(), 1.0))) == 3
    with pytest.raises(TypeError, match="^invalid null reference in method 'new_BeamT', "
                                        "argument 1 of type 'Beam const &'"):
        hlv.BeamT(None)
