"""The Python examples of README.md run as written, each in a fresh interpreter."""
import os
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def python_examples():
    """The indented blocks of the README that import the module: {first line number: code}."""
    examples, start, block = {}, None, []
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines + ["end"], 1):
        if line.startswith("    ") or (block and line.strip() == ""):
            start = start or number
            block.append(line[4:])
            continue
        code = "\n".join(block)
        if "import Halvetra" in code:
            examples[f"README.md:{start}"] = code
        start, block = None, []
    return examples


EXAMPLES = python_examples()


def test_the_readme_has_python_examples():
    assert EXAMPLES


@pytest.mark.parametrize("where", list(EXAMPLES))
def test_a_readme_example_runs_as_written(where, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", EXAMPLES[where]], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "error:" not in out.stderr, out.stderr
    # The examples' beams see their fields whole: no field cut at an end or a plane.
    assert not any(w in out.stderr for w in ("enable_end_fields()", "plane cuts", "planes cut")), out.stderr
