#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing halvo need; with --cross
# also what the builds for other systems need (scripts/root.sh, the arm64 preset).
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

source "$(dirname "$0")/packages.sh"
PACKAGES=("${BUILD_LIBRARIES[@]}" "${HOST_TOOLS[@]}")
if [ "${1:-}" = --cross ]; then PACKAGES+=("${CROSS_TOOLS[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
