import Halvetra as hlv


def test_constants_are_exposed_read_only():
    assert hlv.cvar.clight == 299792458.0
    assert hlv.cvar.nC == 6241509074.460763
    try:
        hlv.cvar.clight = 1
    except AttributeError as e:
        assert str(e) == "Variable clight is read-only."
    else:
        raise AssertionError("clight was writable")
