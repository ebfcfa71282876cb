"""%-token formats: an unknown token keeps its column (NaN) so that the later columns stay
in place; a format without tokens says so; help() and the README list every token."""
import os
import re
import string

import numpy as np
import pytest

import Halvetra as hlv

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
TOKEN = re.compile(r"%([A-Za-z][\w.]*(?:@F)?)")


def bunch():
    """Three alive particles that differ in every coordinate, at S = 2 m."""
    M = np.array([[1.0, 2, 3, 4, 5, 100, hlv.electronmass, -1, 1, 0],
                  [2.0, -1, 0.5, 3, 7, 120, hlv.electronmass, -1, 1, 1],
                  [-3.0, 0.5, -2, 1, 2, 90, hlv.electronmass, -1, 1, 2]])
    b = hlv.Bunch6d(M, 2.0)
    b.set_polarization(0.001, np.array([[0.0, 0.0, 1.0]]))
    return b


def errors_of(capfd, call):
    hlv.Bunch6d(np.zeros((1, 8))).get_phase_space("%separator")   # past the repeated-line filter
    capfd.readouterr()
    result = call()
    return result, capfd.readouterr().err


def test_an_unknown_token_keeps_its_column_in_every_reader(capfd):
    line = hlv.Lattice()
    for _ in range(3):
        line.append(hlv.Drift(1.0))
    line.track(bunch())
    b = bunch()
    readers = [
        (lambda f: b.get_phase_space(f), "%x %emit_x 7 %y", b.get_phase_space("%x 7 %y")),
        (lambda f: b.get_info().get_bunch_info(f).T, "%S %emit_x 7 %mean_x", b.get_info().get_bunch_info("%S 7 %mean_x").T),
        (lambda f: line.get_transport_table(f), "%S %emit_x 7 %mean_x", line.get_transport_table("%S 7 %mean_x")),
    ]
    for read, wrong, right in readers:
        got, err = errors_of(capfd, lambda: read(wrong))
        assert err == "error: unknown identifier '%emit_x'\n"
        assert got.shape[1] == 4 and np.isnan(got[:, 1]).all()
        assert np.array_equal(got[:, [0, 2, 3]], right)


def test_a_format_without_tokens_says_so(capfd):
    m, err = errors_of(capfd, lambda: bunch().get_phase_space("x xp"))
    assert m.shape == (3, 0)
    assert err == "error: the format 'x xp' has no %-token (such as %x or %mean_x): it reads nothing\n"


def listed(text, indent):
    """The token names in the lines of a listing (lines that begin with `indent` and '%')."""
    names = set()
    for line in text.split("\n"):
        if line.startswith(indent + "%"):
            names.update(TOKEN.findall(line))
    return names


def help_lists():
    """The tokens help() lists for each vocabulary."""
    def section(method, title):
        doc = method.__doc__
        return listed(doc[doc.index(title):], "  ")
    return {
        "along S": section(hlv.Bunch6d.get_phase_space, "%-tokens of a Bunch6d"),
        "in time": section(hlv.Bunch6dT.get_phase_space, "%-tokens of a Bunch6dT"),
        "statistics along S": section(hlv.Lattice.get_transport_table, "%-tokens of the statistics along S"),
        "statistics in time": section(hlv.Volume.get_transport_table, "%-tokens of the statistics in time"),
    }


def test_the_readme_lists_the_tokens_that_help_lists():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    text = text[text.index("### The %-tokens of formats"):]
    blocks = re.findall(r"((?:\n    %[^\n]*)+)", text)[:4]
    assert [listed(block, "    ") for block in blocks] == list(help_lists().values())


def value_of(read, name):
    return read("%" + name.replace("@F", "@100"))


@pytest.mark.parametrize("vocabulary, read", [
    ("along S", lambda f: bunch().get_phase_space(f)),
    ("in time", lambda f: hlv.Bunch6dT(bunch()).get_phase_space(f)),
    ("statistics along S", lambda f: bunch().get_info().get_bunch_info(f).T),
    ("statistics in time", lambda f: hlv.Bunch6dT(bunch()).get_info().get_bunch_info(f).T),
])
def test_every_listed_token_is_read(vocabulary, read, capfd):
    names = help_lists()[vocabulary]
    assert len(names) > 20
    for name in sorted(names):
        m, err = errors_of(capfd, lambda: value_of(read, name))
        assert err == "" and m.shape[1] == 1, name


@pytest.mark.parametrize("vocabulary, read", [
    ("along S", lambda f: bunch().get_phase_space(f, "all")),
    ("in time", lambda f: hlv.Bunch6dT(bunch()).get_phase_space(f, "all")),
])
def test_every_short_phase_space_token_is_listed(vocabulary, read, capfd):
    """A name of one or two characters that is read is listed, or is its listed first
    character followed by text (and then reads the same)."""
    names = help_lists()[vocabulary]
    for first in string.ascii_letters:
        for name in [first] + [first + c for c in string.ascii_letters + string.digits]:
            m, err = errors_of(capfd, lambda: read("%" + name))
            if err or name in names:
                continue
            assert name[0] in names, name
            assert np.array_equal(m, read("%" + name[0]), equal_nan=True), name


@pytest.mark.parametrize("record, aliases", [
    (hlv.Bunch6d_info, {"rmax99p9": "rmax99.9", "transmission": "N"}),
    (hlv.Bunch6dT_info, {"rmax99p9": "rmax99.9", "transmission": "N"}),
])
def test_every_statistics_field_is_listed(record, aliases):
    fields = {n for n in dir(record) if isinstance(getattr(record, n), property) and n != "thisown"}
    listed_names = help_lists()["statistics along S" if record is hlv.Bunch6d_info else "statistics in time"]
    assert {aliases.get(f, f) for f in fields} <= listed_names


def test_help_says_which_emittance_is_which():
    along_s = hlv.Bunch6d.get_info.__doc__ + hlv.Lattice.get_transport_table.__doc__
    in_time = hlv.Bunch6dT.get_info.__doc__ + hlv.Volume.get_transport_table.__doc__
    assert "trace-space rms emittances" in along_s and "phase-space rms emittances" in in_time
