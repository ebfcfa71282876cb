#!/usr/bin/env bash
# Sets up and builds Halvetra, then runs the example jobs of examples/: the beam job, the
# FODO job, the photo-injector job, the linac with short-range wakes (which writes
# linac_wakes.png) and the electron cooling of a proton bunch (electron_cooling.png).
# The example runs offline: the update check at import is off unless the caller sets
# HALVETRA_NO_UPDATE_CHECK to something other than 1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export HALVETRA_NO_UPDATE_CHECK="${HALVETRA_NO_UPDATE_CHECK-1}"
cd examples && /usr/bin/python3 beam_job.py && /usr/bin/python3 fodo_job.py \
  && /usr/bin/python3 photo_injector.py && /usr/bin/python3 linac_wakes.py \
  && /usr/bin/python3 electron_cooling.py
