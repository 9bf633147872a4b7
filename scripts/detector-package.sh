#!/usr/bin/env bash
# Builds the halvo-detector package and prints its path (scripts/package.sh --detector runs
# it):
#
#   scripts/detector-package.sh [--release bookworm|trixie] [--arch amd64|arm64] [--version V]
#
# halvo-detector_<V>[+deb13]_<arch>.deb, in build-detector/<release>-<arch>/ (V: the
# project's version unless given). It carries halvo's pose detector ready to run with the
# release's own /usr/bin/python3, with nothing to fetch on the kiosk:
#
#   /usr/lib/halvo-detector/bin/python3   a virtual environment over the system's Python
#                                         (a link to /usr/bin/python3 and pyvenv.cfg), whose
#                                         site-packages hold MediaPipe 1.4.0's wheel for the
#                                         architecture (detector/packaged.txt, by SHA-256)
#   /usr/lib/halvo-detector/share/halvo/pose_landmarker.task
#                                         the model bundle, built here by
#                                         detector/pose_bundle.py (the same bytes as
#                                         .venv's)
#   /usr/lib/halvo-detector/pose_detector.py
#                                         the detector
#   Debian 12 arm64 only: /usr/lib/halvo-detector/legacy/bin/python3 with MediaPipe 0.10.18
#   (detector/packaged-legacy.txt) and /usr/lib/halvo-detector/legacy_pose_detector.py,
#   for boards below ARMv8.2 (a Raspberry Pi 4)
#
# MediaPipe's own dependencies are Debian's packages of that release (numpy, absl-py,
# flatbuffers, certifi; EGL and GLES for its library), named in Depends, so the package takes
# their security updates; OpenCV and matplotlib only where the legacy detector comes along
# (Debian 12 arm64), since MediaPipe 1.4 imports them for its drawing helpers alone. The Python files are compiled at installation
# (py3compile, as Debian's Python packages are) and their caches removed with the package.
# The wheels are kept in build-roots/wheels (fetched once, checked by SHA-256 each time):
#
#   scripts/detector-package.sh --fetch    only fetches every release's and architecture's
#                                          wheels (the test command does, before tests that
#                                          build the package without a network)
set -euo pipefail
cd "$(dirname "$0")/.."
release=bookworm
arch=amd64
version=
fetch_only=no
while [ $# -gt 0 ]; do
  case $1 in
    --fetch) fetch_only=yes; shift ;;
    --release) release=${2:?usage: detector-package.sh --release bookworm|trixie}; shift 2 ;;
    --arch) arch=${2:?usage: detector-package.sh --arch amd64|arm64}; shift 2 ;;
    --version) version=${2:?usage: detector-package.sh --version VERSION}; shift 2 ;;
    *) echo "detector-package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case $release in
  bookworm) python=3.11 suffix= ;;
  trixie) python=3.13 suffix=+deb13 ;;
  *) echo "detector-package.sh: no detector package for $release (bookworm or trixie)" >&2; exit 2 ;;
esac
case $arch in
  amd64) machine=x86_64 strip=strip ;;
  arm64) machine=aarch64 strip=aarch64-linux-gnu-strip ;;
  *) echo "detector-package.sh: no detector package for $arch (amd64 or arm64)" >&2; exit 2 ;;
esac
[ -n "$version" ] || version=$(sed -n 's/^project(halvo VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
[[ $version =~ ^[0-9][A-Za-z0-9.+~]*$ ]] || { echo "detector-package.sh: \"$version\" is no package version" >&2; exit 2; }
version=$version$suffix
legacy=no
[ "$release-$arch" != bookworm-arm64 ] || legacy=yes

# The build machine's detector environment: its pip fetches the wheels, its MediaPipe's
# schemas write the bundle.
bash scripts/venv.sh --new-only .venv > /dev/null
pip() { .venv/bin/python -m pip --disable-pip-version-check --quiet "$@"; }
wheels=$PWD/build-roots/wheels
mkdir -p "$wheels"

# fetch REQUIREMENTS PLATFORM...: the wheels for this machine and Python, checked: from the
# cache when they are there, else from the package index.
fetch() {
  local req=$1
  shift
  local platforms=()
  for p in "$@"; do platforms+=(--platform "${p}_$machine"); done
  local args=(--no-deps --only-binary=:all: --require-hashes "${platforms[@]}" --python-version "$python"
              --implementation cp -d "$wheels" -r "$req")
  pip download --no-index --find-links "$wheels" "${args[@]}" > /dev/null 2>&1 || pip download "${args[@]}" > /dev/null
}
# The wheel whose models make the bundle: the legacy x86_64 one (pose_bundle.py checks it and
# each model by SHA-256; the models are the same in every architecture's wheel).
BUNDLE_WHEEL=mediapipe-0.10.18-cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl
fetch_bundle_wheel() {
  [ -f "$wheels/$BUNDLE_WHEEL" ] || pip download --no-deps --only-binary=:all: --platform manylinux2014_x86_64 \
    --python-version 3.11 --implementation cp -d "$wheels" mediapipe==0.10.18 > /dev/null
}

if [ "$fetch_only" = yes ]; then
  for machine in x86_64 aarch64; do
    for python in 3.11 3.13; do fetch detector/packaged.txt manylinux_2_28; done
    python=3.11
    fetch detector/packaged-legacy.txt manylinux2014
  done
  fetch_bundle_wheel
  exit 0
fi

# install PREFIX REQUIREMENTS PLATFORM...: a virtual environment over /usr/bin/python3 in
# PREFIX (inside the package's tree), with the wheels of REQUIREMENTS in its site-packages.
install_env() {
  local prefix=$1 req=$2
  shift 2
  local platforms=()
  for p in "$@"; do platforms+=(--platform "${p}_$machine"); done
  fetch "$req" "$@"
  mkdir -p "$prefix/bin" "$prefix/lib/python$python/site-packages"
  ln -s "$(realpath -m --relative-to="$prefix/bin" "$tree/usr/bin/python3")" "$prefix/bin/python3"
  ln -s python3 "$prefix/bin/python"
  printf 'home = /usr/bin\ninclude-system-site-packages = true\nversion = %s\n' "$python" > "$prefix/pyvenv.cfg"
  pip install --no-deps --no-compile --no-index --find-links "$wheels" --only-binary=:all: "${platforms[@]}" \
    --python-version "$python" --implementation cp --require-hashes --target "$prefix/lib/python$python/site-packages" \
    -r "$req"
  # pip's record of the installation names the build's folder, and the command-line
  # scripts it made run a Python of the build machine: neither belongs on a kiosk.
  rm -rf "$prefix/lib/python$python/site-packages/bin"
  # MediaPipe's own tests are not for a kiosk (and one of 1.4.0's is no valid Python).
  find "$prefix/lib/python$python/site-packages/mediapipe" -depth -type d -name test -exec rm -rf {} +
  find "$prefix" -name RECORD -path '*.dist-info/*' -delete
  find "$prefix" -name direct_url.json -delete
  find "$prefix" -name '*.so*' -type f -exec "$strip" --strip-unneeded --remove-section=.comment \
    --remove-section=.note {} +
}

out=$PWD/build-detector/$release-$arch
tree=$out/tree
mkdir -p "$out"
# One build at a time in a folder (two test suites may ask at once).
exec 9> "$out/.lock"
flock 9
# A package of this version made from the same sources is taken as it is (the test command
# asks for some more than once).
deb=$out/halvo-detector_${version}_$arch.deb
inputs=$({ echo "$version $release $arch"; cat detector/packaged.txt detector/packaged-legacy.txt detector/pose_detector.py \
  detector/legacy_pose_detector.py detector/pose_bundle.py scripts/detector-package.sh scripts/packages.sh \
  packaging/detector/* packaging/debian/changelog.in; } | sha256sum | cut -d' ' -f1)
if [ -f "$deb" ] && [ "$(cat "$deb.inputs" 2> /dev/null)" = "$inputs" ]; then
  echo "$deb"
  exit 0
fi
rm -f "$deb.inputs"
rm -rf "$tree"
mkdir -p "$tree/DEBIAN"
lib=$tree/usr/lib/halvo-detector
install_env "$lib" detector/packaged.txt manylinux_2_28
install -m 0755 detector/pose_detector.py "$lib/pose_detector.py"
fetch_bundle_wheel
.venv/bin/python detector/pose_bundle.py --wheel "$wheels/$BUNDLE_WHEEL" --out "$lib/share/halvo/pose_landmarker.task" > /dev/null
if [ "$legacy" = yes ]; then
  install_env "$lib/legacy" detector/packaged-legacy.txt manylinux2014
  install -m 0755 detector/legacy_pose_detector.py "$lib/legacy_pose_detector.py"
fi

# Documents: the copyright of halvo's scripts and of the wheels, the changelog.
doc=$tree/usr/share/doc/halvo-detector
mkdir -p "$doc" "$tree/usr/share/lintian/overrides"
cp packaging/detector/copyright "$doc/copyright"
sed "s/^halvo (@HALVO_PACKAGE_VERSION@)/halvo-detector ($version)/" packaging/debian/changelog.in | gzip -9n > "$doc/changelog.gz"
install -m 0644 packaging/detector/lintian-overrides "$tree/usr/share/lintian/overrides/halvo-detector"

# The control files: what the wheels load from the release, Python of this release only
# (the site-packages folder is named for it).
source scripts/packages.sh
next=$(echo "$python" | awk -F. '{print $1 "." $2 + 1}')
needed=("${DETECTOR_PACKAGES[@]}")
[ "$legacy" = no ] || needed+=("${DETECTOR_LEGACY_PACKAGES[@]}")
depends="python3 (>= $python~), python3 (<< $next), $(IFS=,; echo "${needed[*]}" | sed 's/,/, /g')"
depends="$depends, libc6 (>= 2.28), libgcc-s1, libstdc++6"
size=$(du -sk --apparent-size "$tree/usr" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" -e "s/@SIZE@/$size/" \
  packaging/detector/control > "$tree/DEBIAN/control"
install -m 0755 packaging/detector/postinst packaging/detector/prerm "$tree/DEBIAN/"
(cd "$tree" && find usr -type f -printf '%P\n' | sort | sed 's|^|usr/|' | xargs -d '\n' md5sum > DEBIAN/md5sums)
find "$tree" -type d -exec chmod 0755 {} +
find "$tree/usr" -type f -exec chmod 0644 {} +
chmod 0755 "$lib"/*.py
dpkg-deb --root-owner-group -Zgzip --build "$tree" "$deb" > /dev/null
rm -rf "$tree"
echo "$inputs" > "$deb.inputs"
echo "$deb"
