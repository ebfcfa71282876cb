#!/usr/bin/env bash
# Sets up and builds Halvetra, then runs every test: the C++ tests under CTest, then the
# Python tests under pytest against the module just built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${HALVETRA_BUILD_DIR:-build}"
export HALVETRA_NO_UPDATE_CHECK=1 HALVETRA_NOSPLASH=1
# Python's unbuffered mode also unbuffers C's stdout, so the library's lines reach a
# captured stream as they are written, in order with Python's own, in any environment.
export PYTHONUNBUFFERED=1
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
PYTHONPATH="$PWD/$BUILD_DIR/python" /usr/bin/python3 -m pytest tests/python -q -p no:cacheprovider
