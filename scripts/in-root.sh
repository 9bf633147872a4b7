#!/usr/bin/env bash
# Runs a command in a build root (scripts/root.sh build RELEASE), with this source folder at
# the same path, so that a build folder made there names the same files as here:
#
#   scripts/in-root.sh [--scratch] RELEASE COMMAND [ARGUMENT...]
#
# With --scratch the command's changes to the root (a package it installs) are kept in
# memory and dropped when it ends: the root as made stays as it is.
#
# The command sees the root's programs and libraries, a /tmp of its own, this machine's
# devices, network, name resolution, trusted certificates and pip settings, and runs in a process namespace of its own: what it
# leaves running ends with it. Its environment is the root's PATH, HOME=/root, LANG=C.UTF-8,
# HALVO_IN_ROOT=RELEASE (the scripts that run themselves in the root know they are there),
# and the variables this machine's environment has among PASS (HALVO_*, FUZZ_SECONDS, the
# pip settings). Root only (it mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=no
if [ "${1:-}" = --scratch ]; then scratch=yes; shift; fi
release=${1:?usage: in-root.sh [--scratch] RELEASE COMMAND [ARGUMENT...]}
shift
[ $# -gt 0 ] || { echo "usage: in-root.sh [--scratch] RELEASE COMMAND [ARGUMENT...]" >&2; exit 2; }
root=$(bash scripts/root.sh build "$release")
source=$PWD

environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
             HALVO_IN_ROOT="$release")
while IFS='=' read -r name _; do
  case $name in
    HALVO_IN_ROOT) ;;
    HALVO_*|FUZZ_SECONDS|PIP_*|TERM) environment+=("$name=${!name}") ;;
  esac
done < <(env)

# shellcheck disable=SC2016
exec unshare --mount --pid --fork --kill-child sh -c '
set -e
root=$1 source=$2 scratch=$3
shift 3
mount --make-rprivate /
if [ "$scratch" = yes ]; then
  # The root under an overlay whose changes live in a tmpfs (over /mnt, in this mount
  # namespace only).
  mount -t tmpfs tmpfs /mnt
  mkdir /mnt/changes /mnt/work /mnt/root
  mount -t overlay overlay -o "lowerdir=$root,upperdir=/mnt/changes,workdir=/mnt/work" /mnt/root
  root=/mnt/root
fi
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mkdir -p "$root$source"
mount --bind "$source" "$root$source"
# The network as this machine reaches it: its name resolution, the certificates it trusts
# and its pip settings (a package index of its own).
for f in /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt /etc/pip.conf; do
  [ -f "$f" ] || continue
  mkdir -p "$(dirname "$root$f")"
  touch "$root$f"
  mount --bind -o ro "$f" "$root$f"
done
cd "$root$source"
exec chroot "$root" /usr/bin/env -i "$@"
' in-root "$root" "$source" "$scratch" "${environment[@]}" sh -c 'cd "$1" && shift && exec "$@"' in-root "$source" "$@"
