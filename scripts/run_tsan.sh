#!/usr/bin/env bash
# Builds Halvetra with ThreadSanitizer into build-tsan/ and runs, under it, the C++ tests
# and the thread stress scripts (several Python threads on one bunch, one beam and the
# random generator; volumes sharing elements and a lattice, tracked and edited from several
# threads), with the sanitizer runtime preloaded into the interpreter.  A documented run,
# not part of the regular test command.  Arguments go to the stress scripts: seconds and
# threads, e.g.
#   bash scripts/run_tsan.sh 20 4
# Any report ends the run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
export HALVETRA_BUILD_DIR=build-tsan HALVETRA_NO_INSTALL=1
export HALVETRA_CMAKE_ARGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo ${HALVETRA_CMAKE_ARGS:-}"
# CMake takes these into a new build folder's flags (compiler and every kind of link).
export CFLAGS="-fsanitize=thread -fno-omit-frame-pointer" CXXFLAGS="-fsanitize=thread -fno-omit-frame-pointer"
export LDFLAGS="-fsanitize=thread"
bash scripts/setup.sh

export HALVETRA_NO_UPDATE_CHECK=1 HALVETRA_NOSPLASH=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
status=0
ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" || status=1

TSAN_LIB="$(${CXX:-g++} -print-file-name=libtsan.so)"
LD_PRELOAD="$TSAN_LIB" PYTHONPATH="$PWD/build-tsan/python" \
  /usr/bin/python3 tests/python/thread_stress_script.py "${1:-10}" "${2:-4}" || status=1
LD_PRELOAD="$TSAN_LIB" PYTHONPATH="$PWD/build-tsan/python" \
  /usr/bin/python3 tests/python/volume_race_script.py "${1:-10}" "${2:-4}" > /dev/null || status=1
exit $status
