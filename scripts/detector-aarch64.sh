#!/usr/bin/env bash
# The real detector as an arm64 kiosk runs it: MediaPipe's aarch64 wheels (those that
# detector/requirements.txt resolves to for Python 3.11), the arm64 root's Python, under the
# user-mode emulator, given the photograph of a standing person by the kiosk's own test
# (halvo_tests' RealDetector, from the build in $1, default build/). A few minutes; the wheels
# are kept in build-roots/detector-aarch64 until the requirements change.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
root=$(bash scripts/root.sh sysroot bookworm arm64)
site=$PWD/build-roots/detector-aarch64
req=detector/requirements.txt
want=$(sha256sum "$req" | cut -d' ' -f1)
if [ "$(cat "$site/.made" 2>/dev/null)" != "$want" ]; then
  rm -rf "$site"
  platforms=()
  for tag in manylinux2014 manylinux_2_17 manylinux_2_28; do platforms+=(--platform "${tag}_aarch64"); done
  /usr/bin/python3 -m pip install --quiet --disable-pip-version-check --only-binary=:all: "${platforms[@]}" \
    --python-version 3.11 --implementation cp --target "$site/packages" -r "$req"
  echo "$want" > "$site/.made"
fi
cat > "$site/python" <<PY
#!/bin/sh
PYTHONPATH="$site/packages" exec "$(command -v qemu-aarch64-static)" -L "$root" "$root/usr/bin/python3.11" "\$@"
PY
chmod +x "$site/python"
"$site/python" -c 'import platform, mediapipe; print("MediaPipe", mediapipe.__version__, "on", platform.machine())'
HALVO_DETECTOR_PYTHON="$site/python" "$build/halvo/halvo_tests" --gtest_filter='RealDetector.*' --gtest_brief=1
