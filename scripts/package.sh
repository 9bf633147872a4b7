#!/usr/bin/env bash
# Builds the Debian package and prints its path:
#
#   scripts/package.sh [BUILD]          halvo_<version>_amd64.deb from the CMake build in BUILD
#                                       (default build/; a folder that is not configured yet
#                                       gets the preset "default", the demo's build)
#   scripts/package.sh --arch arm64     halvo_<version>_arm64.deb from build-arm64/ (preset
#                                       "arm64": the cross build; the arm64 root and the cross
#                                       tools are set up first)
#   scripts/package.sh --version V [--arch arm64]
#                                       a release: halvo_V_<arch>.deb, whose executables say
#                                       V, from build-release/ (build-arm64-release/), the
#                                       same preset without tests; its compiler runs come
#                                       from the cache that the other build filled
#   scripts/package.sh --detector [--release trixie] [--arch arm64] [--version V]
#                                       the pose detector's package for the same kiosk,
#                                       halvo-detector_<version>[+deb13]_<arch>.deb, in
#                                       build-detector/<release>-<arch>/ (MediaPipe, the
#                                       detector and its model bundle; see
#                                       scripts/detector-package.sh)
#   scripts/package.sh --release trixie [--arch arm64] [--version V]
#                                       the Debian 13 package, halvo_<version>+deb13_<arch>.deb,
#                                       from build-trixie/ (build-trixie-arm64/; with a version
#                                       build-trixie-release/, build-trixie-arm64-release/):
#                                       presets "trixie" and "trixie-arm64", built and packaged
#                                       inside the Debian 13 root (scripts/in-root.sh), so that
#                                       its dependencies are that release's libraries
#
# The package's dependencies are the library packages its executables need, named by
# dpkg-shlibdeps (for arm64 from the arm64 root's own package records).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=amd64
build=
preset=default
version=
release=bookworm
arguments=("$@")
for argument in "$@"; do
  if [ "$argument" = --detector ]; then
    rest=()
    for a in "$@"; do [ "$a" = --detector ] || rest+=("$a"); done
    exec bash scripts/detector-package.sh "${rest[@]}"
  fi
done
while [ $# -gt 0 ]; do
  case $1 in
    --release) release=${2:?usage: package.sh --release trixie}; shift 2 ;;
    --arch) arch=${2:?usage: package.sh --arch arm64}; shift 2 ;;
    --version) version=${2:?usage: package.sh --version VERSION}; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
# The preset and its folder: build/ for "default", build-<preset>/ for the others.
case $release-$arch in
  bookworm-amd64) preset=default folder=build ;;
  bookworm-arm64) preset=arm64 folder=build-arm64 ;;
  trixie-amd64) preset=trixie folder=build-trixie ;;
  trixie-arm64) preset=trixie-arm64 folder=build-trixie-arm64 ;;
  *) echo "package.sh: no preset for $release on $arch" >&2; exit 2 ;;
esac
if [ "${HALVO_IN_ROOT:-}" != "$release" ]; then
  if [ "$arch" != amd64 ]; then
    bash scripts/deps.sh --cross
    bash scripts/root.sh sysroot "$release" "$arch" > /dev/null
  fi
  if [ "$release" != bookworm ]; then
    exec bash scripts/in-root.sh "$release" bash scripts/package.sh "${arguments[@]}"
  fi
fi
if [ "$arch" != amd64 ]; then
  root=$(bash scripts/root.sh sysroot "$release" "$arch")
  export DPKG_ADMINDIR=$root/var/lib/dpkg DEB_HOST_ARCH=$arch
fi
if [ -n "$version" ]; then
  [ -z "$build" ] || { echo "package.sh: a release is built in its own folder; give no BUILD with --version" >&2; exit 2; }
  build=$folder-release
  cmake --preset "$preset" -B "$build" -DHALVO_TESTS=OFF -DHALVO_BENCH=OFF -DHALVO_PACKAGE_VERSION="$version" > /dev/null
fi
[ -n "$build" ] || build=$folder
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" = "$folder" ]; then
    cmake --preset "$preset" > /dev/null
  else
    cmake --preset "$preset" -B "$build" > /dev/null
  fi
fi
cmake --build "$build" -j2 --target halvo halvo-frontend halvo-ctl manpages > /dev/null
rm -f "$build"/halvo_*.deb
if ! (cd "$build" && cpack -G DEB > cpack.log 2>&1); then
  cat "$build/cpack.log" >&2
  exit 1
fi
ls "$(cd "$build" && pwd)"/halvo_*_"$arch".deb
