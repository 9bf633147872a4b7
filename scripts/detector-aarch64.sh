#!/usr/bin/env bash
# The real detectors as an arm64 kiosk runs them: MediaPipe's aarch64 wheels (those that
# detector/requirements.txt and requirements-legacy.txt resolve to for Python 3.11), the
# arm64 root's Python, under the user-mode emulator, given the photograph of a standing person
# by the kiosk's own test (halvo_tests' RealDetector, from the build in $1, default build/).
# MediaPipe 1.x's library needs an ARMv8.2 CPU with the dot product: the emulator (Debian
# 13's qemu, scripts/emulator.sh) plays a Cortex-A76 (a Raspberry Pi 5's). The model bundle
# is .venv's (the same bytes on every machine). A few minutes; the wheels are kept in
# build-roots/detector-aarch64 until the requirements change.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
root=$(bash scripts/root.sh sysroot bookworm arm64)
emulator=$(bash scripts/emulator.sh)
site=$PWD/build-roots/detector-aarch64
want=$(cat detector/requirements.txt detector/requirements-legacy.txt | sha256sum | cut -d' ' -f1)
if [ "$(cat "$site/.made" 2>/dev/null)" != "$want" ]; then
  rm -rf "$site"
  platforms=()
  for tag in manylinux2014 manylinux_2_17 manylinux_2_28; do platforms+=(--platform "${tag}_aarch64"); done
  for kind in tasks legacy; do
    req=detector/requirements.txt
    [ "$kind" = tasks ] || req=detector/requirements-legacy.txt
    /usr/bin/python3 -m pip install --quiet --disable-pip-version-check --only-binary=:all: "${platforms[@]}" \
      --python-version 3.11 --implementation cp --target "$site/$kind" -r "$req"
  done
  echo "$want" > "$site/.made"
fi
[ -f .venv/share/halvo/pose_landmarker.task ] || bash scripts/venv.sh
for kind in tasks legacy; do
  cat > "$site/python-$kind" <<PY
#!/bin/sh
PYTHONPATH="$site/$kind" HALVO_POSE_BUNDLE="$PWD/.venv/share/halvo/pose_landmarker.task" exec "$emulator" -cpu cortex-a76 -L "$root" "$root/usr/bin/python3.11" "\$@"
PY
  chmod +x "$site/python-$kind"
  "$site/python-$kind" -c 'import platform, mediapipe; print("MediaPipe", mediapipe.__version__, "on", platform.machine())'
done
"$site/python-tasks" detector/pose_detector.py --check
HALVO_DETECTOR_PYTHON="$site/python-tasks" HALVO_LEGACY_DETECTOR_PYTHON="$site/python-legacy" \
  "$build/halvo/halvo_tests" --gtest_filter='*RealDetector.*' --gtest_brief=1
# On a Raspberry Pi 4's CPU (Cortex-A72: ARMv8.0) the detector says why it cannot run, and
# ends before it loads MediaPipe's library (which would abort).
a72=("$emulator" -cpu cortex-a72 -L "$root" "$root/usr/bin/python3.11")
if said=$(PYTHONPATH="$site/tasks" "${a72[@]}" detector/pose_detector.py --check); then
  echo "pose_detector.py --check passed on a Cortex-A72: $said" >&2
  exit 1
fi
echo "$said"
grep -q 'lacks atomics (LSE) and asimddp (dot product)' <<< "$said"
said=$(PYTHONPATH="$site/tasks" HALVO_POSE_BUNDLE="$PWD/.venv/share/halvo/pose_landmarker.task" "${a72[@]}" \
  detector/pose_detector.py < /dev/null 2>&1) && { echo "pose_detector.py started on a Cortex-A72" >&2; exit 1; }
grep -q 'cannot start: this CPU lacks' <<< "$said"
