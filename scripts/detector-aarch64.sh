#!/usr/bin/env bash
# The real detectors as an arm64 kiosk runs them: MediaPipe's aarch64 wheels (those that
# detector/requirements.txt and requirements-legacy.txt resolve to for Python 3.11), the
# arm64 root's Python, under the user-mode emulator.
#
#   scripts/detector-aarch64.sh [BUILD]   both detectors given the photograph of a standing
#                                         person by the kiosk's own test (halvo_tests'
#                                         RealDetector, from the build in BUILD, default build/),
#                                         and the CPU floor below
#   scripts/detector-aarch64.sh --floor   only the CPU floor: on a Raspberry Pi 4's CPU the
#                                         new detector refuses clearly
#   scripts/detector-aarch64.sh --package DEB [BUILD]
#                                         instead the arm64 halvo-detector package DEB for
#                                         Debian 12, as a kiosk has it: unpacked into an arm64
#                                         root with the Debian packages it depends on
#                                         (scripts/root.sh sysroot bookworm arm64 detector), its
#                                         Python files compiled as its installation compiles
#                                         them, and both its detectors, started as the
#                                         example configuration starts them, on the photograph
#
# MediaPipe 1.x's library needs an ARMv8.2 CPU with the dot product: the emulator (Debian
# 13's qemu, scripts/emulator.sh) plays a Cortex-A76 (a Raspberry Pi 5's). The model bundle
# is .venv's (the same bytes on every machine). A few minutes; the wheels are kept in
# build-roots/detector-aarch64 until the requirements change.
set -euo pipefail
cd "$(dirname "$0")/.."
floor=no
if [ "${1:-}" = --floor ]; then
  floor=yes
  shift
fi
if [ "${1:-}" = --package ]; then
  deb=$(realpath "${2:?usage: detector-aarch64.sh --package DEB [BUILD]}")
  build=${3:-build}
  root=$(bash scripts/root.sh sysroot bookworm arm64 detector)
  emulator=$(bash scripts/emulator.sh)
  rm -rf "$root/usr/lib/halvo-detector"
  dpkg-deb -x "$deb" "$root"
  /usr/bin/python3 -m compileall -q -j 2 "$root/usr/lib/halvo-detector" > /dev/null
  wrappers=$PWD/build-roots/detector-aarch64-package
  mkdir -p "$wrappers"
  for kind in tasks legacy; do
    python=$root/usr/lib/halvo-detector/bin/python3
    [ "$kind" = tasks ] || python=$root/usr/lib/halvo-detector/legacy/bin/python3
    printf '#!/bin/sh\nexec "%s" -cpu cortex-a76 -L "%s" "%s" "$@"\n' "$emulator" "$root" "$python" > "$wrappers/python-$kind"
    chmod +x "$wrappers/python-$kind"
  done
  "$wrappers/python-tasks" "$root/usr/lib/halvo-detector/pose_detector.py" --check
  HALVO_DETECTOR_PYTHON="$wrappers/python-tasks" HALVO_LEGACY_DETECTOR_PYTHON="$wrappers/python-legacy" \
    HALVO_DETECTOR_SCRIPT="$root/usr/lib/halvo-detector/pose_detector.py" \
    HALVO_LEGACY_DETECTOR_SCRIPT="$root/usr/lib/halvo-detector/legacy_pose_detector.py" \
    "$build/halvo/halvo_tests" --gtest_filter='*RealDetector.*' --gtest_brief=1
  exit
fi
build=${1:-build}
root=$(bash scripts/root.sh sysroot bookworm arm64)
emulator=$(bash scripts/emulator.sh)
site=$PWD/build-roots/detector-aarch64
platforms=()
for tag in manylinux2014 manylinux_2_17 manylinux_2_28; do platforms+=(--platform "${tag}_aarch64"); done
# install KIND: the wheels of the new ("tasks") or the legacy detector, once for each change of
# their requirements, with their bytecode compiled here by the native Python 3.11 (the same
# bytecode as the root's): the emulated Python would spend minutes on it at its first import.
install() {
  local kind=$1 req=detector/requirements.txt want
  [ "$kind" = tasks ] || req=detector/requirements-legacy.txt
  want=$(sha256sum "$req" | cut -d' ' -f1)
  [ "$(cat "$site/$kind.made" 2>/dev/null)" = "$want" ] && return
  rm -rf "${site:?}/$kind" "$site/$kind.made"
  /usr/bin/python3 -m pip install --quiet --disable-pip-version-check --only-binary=:all: "${platforms[@]}" \
    --python-version 3.11 --implementation cp --target "$site/$kind" -r "$req"
  # (A few of the packages' own test files do not compile, hence no check of the status.)
  /usr/bin/python3 -m compileall -q -j 2 "$site/$kind" > /dev/null 2>&1 || true
  echo "$want" > "$site/$kind.made"
}
kinds=(tasks legacy)
[ "$floor" = no ] || kinds=(tasks)
for kind in "${kinds[@]}"; do install "$kind"; done
[ -f .venv/share/halvo/pose_landmarker.task ] || bash scripts/venv.sh
if [ "$floor" = no ]; then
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
fi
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
