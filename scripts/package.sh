#!/usr/bin/env bash
# Builds the Debian package (halvo_<version>_amd64.deb) from the CMake build in $1
# (default: build/; a folder that is not configured yet gets the preset "default", the
# demo's build) and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" = build ]; then
    cmake --preset default > /dev/null
  else
    cmake --preset default -B "$build" > /dev/null
  fi
fi
cmake --build "$build" -j2 --target halvo halvo-frontend halvo-ctl > /dev/null
rm -f "$build"/halvo_*.deb
if ! (cd "$build" && cpack -G DEB > cpack.log 2>&1); then
  cat "$build/cpack.log" >&2
  exit 1
fi
ls "$(cd "$build" && pwd)"/halvo_*_amd64.deb
