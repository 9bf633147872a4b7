#!/usr/bin/env bash
# Creates the detectors' virtual environments (quick when they are made already):
#   .venv         MediaPipe 1.x (detector/requirements.txt) for detector/pose_detector.py,
#                 with its model bundle (.venv/share/halvo/pose_landmarker.task, built by
#                 detector/pose_bundle.py from the legacy wheel's models)
#   .venv-legacy  MediaPipe 0.10 (detector/requirements-legacy.txt) for
#                 detector/legacy_pose_detector.py (arm64 CPUs below ARMv8.2; the tests
#                 compare the two detectors)
#
#   scripts/venv.sh --new-only FOLDER   only the first, in FOLDER (.venv-trixie: the Debian 13
#                                       root's, made there with its Python 3.13 through
#                                       scripts/in-root.sh; that system has no legacy detector)
#   scripts/venv.sh --resolve aarch64   instead checks, against the package index and without
#                                       installing anything, that the requirements resolve to
#                                       wheels for that architecture: requirements.txt for
#                                       Python 3.11 and 3.13, requirements-legacy.txt for 3.11
set -euo pipefail
cd "$(dirname "$0")/.."

# resolve MACHINE PYTHON_VERSION REQUIREMENTS: the mediapipe wheel pip would take.
resolve() {
  local machine=$1 version=$2 req=$3 target platforms=()
  target=$(mktemp -d)
  for tag in manylinux2014 manylinux_2_17 manylinux_2_28; do platforms+=(--platform "${tag}_$machine"); done
  /usr/bin/python3 -m pip install --dry-run --quiet --report - --ignore-installed --only-binary=:all: \
    "${platforms[@]}" --python-version "$version" --implementation cp --target "$target" -r "$req" |
    /usr/bin/python3 -c 'import json, sys
wheels = [i["download_info"]["url"].rsplit("/", 1)[1] for i in json.load(sys.stdin)["install"]]
print("\n".join(w for w in wheels if w.startswith("mediapipe")) or sys.exit("no mediapipe wheel"))' ||
    { rm -rf "$target"; echo "venv.sh: $req does not resolve for Python $version on $machine" >&2; return 1; }
  rm -rf "$target"
}

if [ "${1:-}" = --resolve ]; then
  machine=${2:?usage: venv.sh --resolve aarch64}
  resolve "$machine" 3.11 detector/requirements.txt
  resolve "$machine" 3.13 detector/requirements.txt
  resolve "$machine" 3.11 detector/requirements-legacy.txt
  exit
fi

# make FOLDER REQUIREMENTS: the environment, its packages installed when the file changed.
make() {
  local folder=$1 req=$2 want
  [ -x "$folder/bin/python" ] || python3 -m venv "$folder"
  want=$(sha256sum "$req" | cut -d' ' -f1)
  if [ "$(cat "$folder/.requirements.sha" 2> /dev/null)" != "$want" ]; then
    "$folder/bin/python" -m pip install --quiet --disable-pip-version-check -r "$req"
    echo "$want" > "$folder/.requirements.sha"
  fi
}

# new FOLDER: MediaPipe 1.x and the model bundle its detector loads, in FOLDER.
new() {
  local folder=$1 bundle want
  make "$folder" detector/requirements.txt
  bundle=$folder/share/halvo/pose_landmarker.task
  want=$(cat detector/requirements.txt detector/pose_bundle.py | sha256sum | cut -d' ' -f1)
  if [ ! -f "$bundle" ] || [ "$(cat "$bundle.sha" 2> /dev/null)" != "$want" ]; then
    "$folder/bin/python" detector/pose_bundle.py --out "$bundle" > /dev/null
    echo "$want" > "$bundle.sha"
  fi
}

if [ "${1:-}" = --new-only ]; then
  new "${2:?usage: venv.sh --new-only FOLDER}"
  exit
fi
new .venv
make .venv-legacy detector/requirements-legacy.txt
