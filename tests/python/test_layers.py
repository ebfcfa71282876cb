"""The layering check (scripts/check_layers.sh): an include against the layers fails it,
named by file and line; the includes the layers allow pass, and so does the tree."""
import os
import subprocess

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "check_layers.sh")


def check(root):
    return subprocess.run(["bash", SCRIPT, str(root)], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("source, header, allowed", [
    ("core/Startup.cpp", "spacecharge/SpaceCharge_PIC.hh", False),    # upwards
    ("element/Element_placement.cpp", "lattice/Lattice.hh", False),
    ("magnets/Quadrupole.hh", "rf/RF_Field.hh", False),               # a sibling
    ("beam/Beam.cpp", "src-numtools/TMesh1d.hh", False),
    ("element/Element.cpp", "python/directors.hh", False),            # no layer at all
    ("magnets/Drift.cpp", "element/Element.hh", True),                # downwards
    ("wakefields/Wake.cpp", "rf/RF_Field.hh", True),                  # the siblings allowed
    ("plasma/PlasmaCell.cpp", "fieldmaps/VectorField.hh", True),
    ("lattice/Lattice.cpp", "volume/Volume.hh", True),                # nesting lines
    ("volume/Volume.cpp", "lattice/Lattice.hh", True),
])
def test_a_planted_include(tmp_path, source, header, allowed):
    path = tmp_path / source
    path.parent.mkdir(parents=True)
    (tmp_path / "python").mkdir()
    path.write_text(f'// a file\n#include <vector>\n  #  include "{header}"   // planted\n')
    result = check(tmp_path)
    if allowed:
        assert (result.returncode, result.stderr) == (0, "")
    else:
        assert result.returncode == 1
        assert result.stderr.startswith(f"{source}:3: includes {header} from a higher layer")


def test_the_tree_keeps_to_the_layers():
    result = check(ROOT)
    assert result.returncode == 0, result.stderr
