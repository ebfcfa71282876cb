#!/usr/bin/env bash
# Installs the Debian packages Halvetra needs (only those missing), builds the library,
# its Python module and its tests with every core, and installs the module for
# /usr/bin/python3.  The build folder is $HALVETRA_BUILD_DIR (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PACKAGES=(cmake g++ make pkg-config ccache swig
          libgsl-dev libfftw3-dev libeigen3-dev libboost-dev nlohmann-json3-dev
          libcurl4-openssl-dev zlib1g-dev python3-dev python3-numpy python3-pytest python3-matplotlib
          libgtest-dev libbenchmark-dev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD_DIR="${HALVETRA_BUILD_DIR:-build}"
export CCACHE_BASEDIR="$PWD"
mkdir -p "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 \
      ${HALVETRA_CMAKE_ARGS:-} > "$BUILD_DIR/configure.log" 2>&1 \
  || { cat "$BUILD_DIR/configure.log"; exit 1; }
# HALVETRA_JOBS caps the build's parallel jobs (several work trees building at once).
cmake --build "$BUILD_DIR" -j"${HALVETRA_JOBS:-$(nproc)}"
# HALVETRA_NO_INSTALL=1 keeps a build to its folder (parallel work trees, sanitizer builds).
if [ "${HALVETRA_NO_INSTALL:-0}" != "1" ]; then
  $SUDO cmake --install "$BUILD_DIR" > /dev/null
fi
