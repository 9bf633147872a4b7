#!/usr/bin/env bash
# A visitor's journey on an emulated arm64 kiosk of a Debian release, with the new detector:
#
#   scripts/journey-arm64.sh RELEASE DEB
#
# The halvo of the arm64 package DEB (unpacked, its libraries from the release's arm64 root:
# scripts/root.sh sysroot RELEASE arm64) and its pose_detector.py on MediaPipe 1.x's aarch64
# wheel (what detector/requirements.txt resolves to for the root's Python) with the root's
# Python, both under the user-mode emulator; the detector's emulator (Debian 13's qemu,
# scripts/emulator.sh) plays a Cortex-A76. The photograph of a standing person is the camera;
# the photo reaches the stand-in web service (tests/integration/test_detector.py, the journey).
# The wheels are kept in build-roots/detector-aarch64-RELEASE until the requirements change.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: journey-arm64.sh RELEASE DEB"
release=${1:?$usage}
deb=$(realpath "${2:?$usage}")
root=$(bash scripts/root.sh sysroot "$release" arm64)
emulator=$(bash scripts/emulator.sh)
python=$(cd "$root/usr/bin" && ls python3.[0-9]* | grep -E '^python3\.[0-9]+$' | sort -V | tail -n 1)
version=${python#python}
site=$PWD/build-roots/detector-aarch64-$release
want=$(printf '%s\n' "$version" | cat - detector/requirements.txt | sha256sum | cut -d' ' -f1)
if [ "$(cat "$site/.made" 2>/dev/null)" != "$want" ]; then
  rm -rf "$site"
  platforms=()
  for tag in manylinux2014 manylinux_2_17 manylinux_2_28; do platforms+=(--platform "${tag}_aarch64"); done
  /usr/bin/python3 -m pip install --quiet --disable-pip-version-check --only-binary=:all: "${platforms[@]}" \
    --python-version "$version" --implementation cp --target "$site/packages" -r detector/requirements.txt
  # Their bytecode, compiled here by a native Python of the same version (bytecode is the
  # same on every machine): the emulated Python would spend minutes on it at its first import.
  # (A few of the packages' own test files do not compile, hence no check of the status.)
  compile=(bash scripts/in-root.sh "$release" python3)
  if [ "$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')" = "$version" ]; then
    compile=(/usr/bin/python3)
  fi
  "${compile[@]}" -m compileall -q -j 2 "$site/packages" > /dev/null 2>&1 || true
  echo "$want" > "$site/.made"
fi
[ -f .venv/share/halvo/pose_landmarker.task ] || bash scripts/venv.sh
# A virtual environment's shape for the tests: bin/python runs the emulated Python.
mkdir -p "$site/venv/bin"
cat > "$site/venv/bin/python" <<PY
#!/bin/sh
PYTHONPATH="$site/packages" HALVO_POSE_BUNDLE="$PWD/.venv/share/halvo/pose_landmarker.task" exec "$emulator" -cpu cortex-a76 -L "$root" "$root/usr/bin/$python" "\$@"
PY
chmod +x "$site/venv/bin/python"
unpacked=$(mktemp -d /tmp/halvo-journey-arm64.XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
"$site/venv/bin/python" "$unpacked/usr/share/halvo/detector/pose_detector.py" --check
HALVO_EXE="$unpacked/usr/bin/halvo" HALVO_EMULATOR="$(command -v qemu-aarch64-static) -L $root" \
  HALVO_DETECTOR_VENV="$site/venv" HALVO_LEGACY_DETECTOR_VENV= \
  HALVO_DETECTOR_SCRIPT="$unpacked/usr/share/halvo/detector/pose_detector.py" \
  tests/integration/isolated.sh /usr/bin/python3 -m pytest -q -p no:cacheprovider -k visitors_photo \
  tests/integration/test_detector.py
