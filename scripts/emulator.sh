#!/usr/bin/env bash
# Prints the path of a user-mode emulator for aarch64 programs that Debian 12's cannot run:
# qemu 10 of Debian 13 (its qemu-user package, statically linked, so it runs here), kept
# in build-roots/qemu-trixie. Debian 12's qemu 7.2 ends MediaPipe 1.x's aarch64 library with
# a segmentation fault while it loads a model; qemu 10 runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$PWD/build-roots/qemu-trixie
emulator=$folder/usr/bin/qemu-aarch64
if [ ! -x "$emulator" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
  # Debian 13 from the mirror this machine's own Debian 12 comes from.
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 'Identifier: Packages' 2> /dev/null |
    awk '$2 == "bookworm" {print $1; exit}')
  [ -n "$mirror" ] || { echo "emulator.sh: no Debian 12 mirror in this machine's package sources" >&2; exit 1; }
  echo "deb $mirror trixie main" > "$work/sources.list"
  apt=(-o Dir::Etc::sourcelist="$work/sources.list" -o Dir::Etc::sourceparts=- -o Dir::State::Lists="$work/lists"
       -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
  apt-get -q "${apt[@]}" update > "$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }
  (cd "$work" && apt-get -q "${apt[@]}" download qemu-user > download.log 2>&1) || { cat "$work/download.log" >&2; exit 1; }
  dpkg-deb -x "$work"/qemu-user_*.deb "$work/x"
  [ -x "$work/x/usr/bin/qemu-aarch64" ] || { echo "emulator.sh: no qemu-aarch64 in Debian 13's qemu-user" >&2; exit 1; }
  rm -rf "$folder"
  mkdir -p "$folder/usr/bin" "$folder/usr/share/doc/qemu-user"
  cp "$work/x/usr/share/doc/qemu-user/copyright" "$folder/usr/share/doc/qemu-user/"
  cp "$work/x/usr/bin/qemu-aarch64" "$folder/usr/bin/"
fi
echo "$emulator"
