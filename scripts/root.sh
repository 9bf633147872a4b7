#!/usr/bin/env bash
# Makes a Debian root of another system or another machine, and prints its path:
#
#   scripts/root.sh sysroot RELEASE ARCH      build-roots/RELEASE-ARCH (e.g. bookworm arm64)
#   scripts/root.sh sysroot RELEASE ARCH detector
#                                             build-roots/RELEASE-ARCH-detector: the same with
#                                             what the halvo-detector package depends on, for
#                                             running it under the emulator
#   scripts/root.sh kiosk RELEASE ARCH DEB... build-roots/kiosk-RELEASE-ARCH
#   scripts/root.sh build RELEASE             build-roots/build-RELEASE (this machine's ARCH)
#
# A sysroot holds the Debian packages halvo is built against (scripts/packages.sh,
# BUILD_LIBRARIES) for ARCH, unpacked (mmdebstrap --variant=extract: no package's scripts
# run, so no emulator is needed to make it) and registered in its own dpkg database, so
# that dpkg-shlibdeps can name the packages an executable needs. The cross compiler links
# against it and the emulator takes its libraries from it (qemu-aarch64-static -L ROOT).
# A program run under the emulator that starts another one (/bin/sh, python3) starts the
# build machine's own: the emulator looks into the root for libraries, not for programs.
#
# A kiosk root is a kiosk's system before halvo is installed: systemd, apt, curl, gpg,
# unattended-upgrades, and the packages that the packages DEB... (halvo, halvo-detector)
# depend on: the kiosk's Debian system, as its image or its Debian mirror brings it. The fleet
# test boots copies of it with systemd-nspawn. It has no package sources (the test adds the
# fleet's repository) and no machine id (each copy gets its own).
#
# A build root is another Debian release installed whole for this machine's architecture
# (mmdebstrap --variant=apt: the packages' scripts run), with that release's compiler, the
# libraries halvo is built against (BUILD_LIBRARIES), the tools that build, test and package
# it (ROOT_TOOLS) and what the MediaPipe detector loads there (DETECTOR_LIBRARIES_TRIXIE).
# scripts/in-root.sh runs a command in it with this source folder at the same path.
#
# Made once; made again when the package list or this script changes (a stamp file keeps
# their digest).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

usage="usage: root.sh sysroot RELEASE ARCH [detector] | root.sh kiosk RELEASE ARCH DEB... | root.sh build RELEASE"
kind=${1:?$usage}
release=${2:?$usage}

if [ "$kind" = build ]; then
  root=$PWD/build-roots/build-$release
  include=("${BUILD_LIBRARIES[@]}" "${ROOT_TOOLS[@]}" "${DETECTOR_LIBRARIES_TRIXIE[@]}")
  want=$(printf '%s\n' "$kind" "$release" "${include[@]}" | cat - scripts/root.sh | sha256sum | cut -d' ' -f1)
  if [ "$(cat "$root/.made" 2>/dev/null)" = "$want" ]; then
    echo "$root"
    exit 0
  fi
  rm -rf "$root"
  mkdir -p build-roots
  echo "root.sh: making $root ($release)" >&2
  # No recommended packages, as on the machine that builds, and no manual pages, documents or
  # translations (quicker to make: no manual index); dpkg does not wait for the disk after
  # each file (a root cut short is made again: .made is written last); the root's name
  # resolution is the machine's (scripts/in-root.sh), so pip reaches its package index from it.
  mmdebstrap --quiet --variant=apt --aptopt='APT::Install-Recommends "false"' --dpkgopt=force-unsafe-io \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --include="$(IFS=,; echo "${include[*]}")" "$release" "$root" >&2
  echo "$want" > "$root/.made"
  echo "$root"
  exit 0
fi
arch=${3:?$usage}

if [ "$kind" = kiosk ]; then
  [ -n "${4:-}" ] || { echo "$usage" >&2; exit 2; }
  shift 3
  root=$PWD/build-roots/kiosk-$release-$arch
  # The first choice of each of the packages' dependencies, without versions, but not the
  # packages themselves.
  needs=$(for deb in "$@"; do dpkg-deb -f "$deb" Depends; echo; done | tr ',' '\n' |
    sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/ //g' | grep -v -x -e '' -e halvo -e halvo-detector | sort -u)
  [ -n "$needs" ] || { echo "root.sh: $* name no dependencies" >&2; exit 1; }
  include=(systemd systemd-sysv unattended-upgrades python3-apt curl gnupg $needs)
  want=$(printf '%s\n' "$kind" "$release" "$arch" "${include[@]}" | cat - scripts/root.sh | sha256sum | cut -d' ' -f1)
  if [ "$(cat "$root/.made" 2>/dev/null)" = "$want" ]; then
    echo "$root"
    exit 0
  fi
  rm -rf "$root"
  mkdir -p build-roots
  echo "root.sh: making $root ($release, $arch)" >&2
  mmdebstrap --quiet --variant=apt --architectures="$arch" --include="$(IFS=,; echo "${include[*]}")" \
    --customize-hook='rm -f "$1/etc/apt/sources.list"; : > "$1/etc/machine-id"' "$release" "$root" >&2
  echo "$want" > "$root/.made"
  echo "$root"
  exit 0
fi
[ "$kind" = sysroot ] || { echo "root.sh: unknown kind $kind ($usage)" >&2; exit 2; }

root=$PWD/build-roots/$release-$arch
# Besides the libraries: the C and C++ development files, and Python (scripts/detector-aarch64.sh
# runs the detector's aarch64 wheels with it under the emulator).
case $release in
  bookworm) compiler=12 ;;
  *) compiler=14 ;;
esac
extra=(libc6-dev "libstdc++-$compiler-dev" python3)
if [ "${4:-}" = detector ]; then
  root=$root-detector
  extra+=("${DETECTOR_PACKAGES[@]}" "${DETECTOR_LEGACY_PACKAGES[@]}")
fi
want=$(printf '%s\n' "$kind" "$release" "$arch" "${BUILD_LIBRARIES[@]}" "${extra[@]}" | cat - scripts/root.sh | sha256sum | cut -d' ' -f1)
if [ "$(cat "$root/.made" 2>/dev/null)" = "$want" ]; then
  echo "$root"
  exit 0
fi

rm -rf "$root"
mkdir -p build-roots
include=$(IFS=,; echo "${BUILD_LIBRARIES[*]},${extra[*]}")
echo "root.sh: making $root ($release, $arch)" >&2
mmdebstrap --quiet --variant=extract --architectures="$arch" --skip=cleanup/apt/cache \
  --include="$include" "$release" "$root" >&2

# What the packages' scripts would have made that a build needs: the links of the shared
# libraries Debian provides as alternatives (BLAS and LAPACK, under FFmpeg's speech filter).
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
for provided in "$root/usr/lib/$triplet"/{blas,lapack}/lib*.so.*; do
  [ -e "$provided" ] || continue
  ln -sf "$(basename "$(dirname "$provided")")/$(basename "$provided")" "$root/usr/lib/$triplet/$(basename "$provided")"
done

# A merged /usr (Debian 13) whose links to it no package's script made: /lib, /bin and /sbin
# lead into /usr, where the emulator looks for the dynamic loader (/lib/ld-linux-*.so.1).
for top in lib bin sbin; do
  if [ ! -e "$root/$top" ] && [ -d "$root/usr/$top" ]; then ln -s "usr/$top" "$root/$top"; fi
done

# Links that name an absolute path name it inside the root (libz.so -> /lib/...): made
# relative, or the cross linker would miss the shared library and take the static one.
find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  ln -sfnr "$root$(readlink "$link")" "$link"
done

# The packages' own record of their files, shared-library dependencies and symbols, written
# from the archives mmdebstrap kept. File names carry the root's path, as dpkg-shlibdeps
# looks them up by where it found them.
db=$root/var/lib/dpkg
mkdir -p "$db/info"
register() {
  local deb=$1 root=$2 db=$2/var/lib/dpkg
  local pkg work
  pkg=$(dpkg-deb -f "$deb" Package)
  work=$(mktemp -d)
  dpkg-deb -e "$deb" "$work/control"
  { sed '1a Status: install ok installed' "$work/control/control"; echo; } > "$work/status"
  for f in shlibs symbols; do
    if [ -f "$work/control/$f" ]; then cp "$work/control/$f" "$db/info/$pkg.$f"; fi
  done
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e "s|^\./|$root/|" -e 's|/$||' > "$db/info/$pkg.list"
  cat "$work/status" > "$db/info/$pkg.status-part"
  rm -rf "$work"
}
export -f register
find "$root/var/cache/apt/archives" -name '*.deb' -print0 | xargs -0 -P "$(nproc)" -I{} bash -c 'register "$1" "$2"' _ {} "$root"
cat "$db"/info/*.status-part > "$db/status"
rm -f "$db"/info/*.status-part "$root"/var/cache/apt/archives/*.deb
echo "$want" > "$root/.made"
echo "$root"
