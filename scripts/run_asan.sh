#!/usr/bin/env bash
# Builds Halvetra with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and
# runs every test under them: the C++ tests under CTest, then the Python tests under pytest
# with the sanitizer runtime preloaded into the interpreter (the module is a shared object
# loaded into a Python that was not built with it).  Extra arguments go to pytest, e.g.
#   bash scripts/run_asan.sh -k lifetime
# Leak detection is off: the interpreter keeps much of its memory until exit by design.
set -euo pipefail
cd "$(dirname "$0")/.."
export HALVETRA_BUILD_DIR=build-asan HALVETRA_NO_INSTALL=1
export HALVETRA_CMAKE_ARGS="-DHALVETRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo ${HALVETRA_CMAKE_ARGS:-}"
bash scripts/setup.sh

export HALVETRA_NO_UPDATE_CHECK=1 HALVETRA_NOSPLASH=1
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Both suites run whatever the first finds; the exit status reports either failing.
status=0
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" || status=1

ASAN_LIB="$(${CXX:-g++} -print-file-name=libasan.so)"
UBSAN_LIB="$(${CXX:-g++} -print-file-name=libubsan.so)"
LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" PYTHONPATH="$PWD/build-asan/python" \
  /usr/bin/python3 -X dev -m pytest tests/python -q -p no:cacheprovider "$@" || status=1
exit $status
