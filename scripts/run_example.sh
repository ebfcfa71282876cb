#!/usr/bin/env bash
# Sets up and builds Halvetra, then runs the example job of examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cd examples && /usr/bin/python3 demo.py
