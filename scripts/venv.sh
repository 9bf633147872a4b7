#!/usr/bin/env bash
# Creates .venv with the detector's Python packages (quick when they are installed already).
set -euo pipefail
cd "$(dirname "$0")/.."
req=detector/requirements.txt
[ -f "$req" ] || exit 0
if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
stamp=.venv/.requirements.sha
want=$(sha256sum "$req" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  .venv/bin/python -m pip install --quiet --disable-pip-version-check -r "$req"
  echo "$want" > "$stamp"
fi
