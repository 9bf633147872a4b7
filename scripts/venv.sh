#!/usr/bin/env bash
# Creates .venv with the detector's Python packages (quick when they are installed already).
#   scripts/venv.sh --resolve aarch64   instead checks, against the package index and without
#                                       installing anything, that the requirements resolve to
#                                       wheels for Python 3.11 on that architecture (arm64 kiosks)
set -euo pipefail
cd "$(dirname "$0")/.."
req=detector/requirements.txt
[ -f "$req" ] || exit 0
if [ "${1:-}" = --resolve ]; then
  machine=${2:?usage: venv.sh --resolve aarch64}
  target=$(mktemp -d)
  trap 'rm -rf "$target"' EXIT
  platforms=()
  for tag in manylinux2014 manylinux_2_17 manylinux_2_28; do platforms+=(--platform "${tag}_$machine"); done
  /usr/bin/python3 -m pip install --dry-run --quiet --report - --ignore-installed --only-binary=:all: \
    "${platforms[@]}" --python-version 3.11 --implementation cp --target "$target" -r "$req" |
    /usr/bin/python3 -c 'import json, sys
wheels = [i["download_info"]["url"].rsplit("/", 1)[1] for i in json.load(sys.stdin)["install"]]
print("\n".join(w for w in wheels if w.startswith("mediapipe")) or sys.exit("no mediapipe wheel"))'
  exit
fi
if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
stamp=.venv/.requirements.sha
want=$(sha256sum "$req" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  .venv/bin/python -m pip install --quiet --disable-pip-version-check -r "$req"
  echo "$want" > "$stamp"
fi
