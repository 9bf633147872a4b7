#!/usr/bin/env bash
# Sets up everything the tests need on a fresh Debian 12 machine, builds, and runs every test:
#   1. the kiosk's own build (preset "default", build/: the build scripts/demo.sh, the package
#      and a manual build use, one compiler run per source): every unit and black-box test;
#      the benchmarks are compiled;
#   2. the demo as the README's first command runs it (scripts/demo.sh --smoke): a photo
#      reaches the stand-in web service, the live view and halvo-ctl answer;
#   3. the sanitizer build (preset "asan", build-asan/, clang with AddressSanitizer,
#      UndefinedBehaviorSanitizer and LeakSanitizer): the same tests again; any sanitizer
#      report fails the run;
#   4. the threaded parts under ThreadSanitizer (preset "tsan", build-tsan/): the unit tests
#      of the workers, channels, NATS, the outbox and the camera pipeline, and the black-box
#      suites of NATS, the cluster and start-up; any report fails the run;
#   5. every fuzz target for FUZZ_SECONDS seconds (default 20), from the sanitizer build;
#   6. the arm64 kiosk (preset "arm64", build-arm64/: the cross build against the arm64 root
#      that scripts/root.sh makes): its programs, a visitor's journey under the user-mode
#      emulator, its package checked by lintian, the arm64 detector packages for Debian 12
#      and 13 built and checked (lintian, aarch64 libraries, the model bundle's bytes, the
#      legacy detector on Debian 12), both packages published with the amd64 ones to a
#      fleet repository (both architectures), the detectors' requirements resolved for
#      aarch64, and the new detector's refusal on a Raspberry Pi 4's CPU, emulated
#      (scripts/detector-aarch64.sh --floor, with Debian 13's qemu: scripts/emulator.sh);
#   7. the Debian 13 kiosk (preset "trixie", build-trixie/: GCC 14 and FFmpeg 7.1, built inside
#      the Debian 13 root that scripts/root.sh makes, with the detector's environment for that
#      release's Python): its unit tests, the new detector's golden and protocol tests and a
#      visitor's journey with it on that release's Python 3.13 (.venv-trixie), its package
#      and its detector package checked by lintian, both installed into a scratch copy of the
#      root, and a journey with the installed halvo and the packaged detector.
# The two cores are kept busy: the black-box suites mostly wait (on sockets, on the kiosk's
# own timers), so the next builds compile beside the tests, at the lowest priority (nice 19:
# they take only the time the tests leave), and the roots and the detectors' environments are
# made beside the first build at a low one. Each stage waits for what it needs; a job in the
# background reports through build-roots/<job>.log and .status.
# scripts/test.sh --arm64 runs the arm64 builds whole instead: every unit test of both arm64
# kiosks under the emulator (Debian 12: preset "arm64"; Debian 13: preset "trixie-arm64",
# built inside the Debian 13 root against its arm64 root), their packages, both detectors'
# aarch64 wheels and the Debian 12 arm64 detector package's two detectors on the photograph
# under the emulator (scripts/detector-aarch64.sh, --package), and the
# Debian 13 arm64 package's journey with its detector under the emulator
# (scripts/journey-arm64.sh). The arm64 unit tests and the detectors' runs on the photograph
# are the amd64 builds' tests and the same detectors and models on another processor, and the
# slowest part of the emulated runs; they are run there to keep the test command short.
# scripts/test.sh --tsan runs the whole suite under ThreadSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

bash scripts/deps.sh --cross
mkdir -p build-roots
# Each job in the background in a process group of its own, ended with the run, also when a
# stage fails.
set -m
trap 'for job in $(jobs -p); do kill -- "-$job" 2> /dev/null || true; done' EXIT

elapsed() { echo "[$(( $(date +%s) - started )) s] $*"; }

# background NAME NICENESS COMMAND...: runs COMMAND (a program or one of these functions) in
# the background at that niceness, its output in build-roots/NAME.log and its exit status in
# build-roots/NAME.status once it ends. await NAME: waits for it, and fails with the end of
# its log when it failed.
background() {
  local name=$1 niceness=$2
  shift 2
  rm -f "build-roots/$name.status"
  (
    renice -n "$niceness" -p "$BASHPID" > /dev/null
    status=0
    "$@" > "build-roots/$name.log" 2>&1 || status=$?
    echo "$status" > "build-roots/$name.status"
  ) &
}
await() {
  local name=$1
  while [ ! -f "build-roots/$name.status" ]; do sleep 2; done
  [ "$(cat "build-roots/$name.status")" = 0 ] && return 0
  echo "$name failed; the end of build-roots/$name.log:"
  tail -n 150 "build-roots/$name.log"
  return 1
}
# Builds the preset $1 (its targets $2..., or everything).
build() {
  local preset=$1
  shift
  cmake --preset "$preset" > /dev/null
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" --target "$@"
  else
    cmake --build --preset "$preset"
  fi
}

# Runs the suite of the preset $1 (folder $2), or with a third argument "threaded" only the
# threaded parts (THREADED_TARGETS, THREADED_UNITS, THREADED_SUITES); fails on any sanitizer
# report.
THREADED_TARGETS=(halvo halvo-ctl quorvin_core_tests quorvin_networking_tests quorvin_image_tests
                  quorvin_image_camera_tests)
THREADED_UNITS='^(quorvin_core_tests|quorvin_networking_tests|quorvin_image_tests|quorvin_image_camera_tests)$'
THREADED_SUITES='^integration_(nats|cluster|boot)$'
suite() {
  local preset=$1 dir=$2 part=${3:-all}
  await venvs
  local reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  (
    if [ "$preset" != default ]; then
      export HALVO_SANITIZER_REPORTS="$reports"
      export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=0"
      export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
      export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
      export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
    fi
    if [ "$part" = threaded ]; then
      ctest --preset "$preset" -L "$THREADED_UNITS"
      ctest --preset "$preset" -R "$THREADED_SUITES"
    else
      ctest --preset "$preset"
    fi
  ) || status=1
  if compgen -G "$reports/*" > /dev/null; then
    echo "Sanitizer reports in $reports:"
    for f in "$reports"/*; do echo "== $f"; head -c 20000 "$f"; done
    status=1
  fi
  elapsed "tested $dir ($part)"
  return $status
}

# Unit tests that the emulator cannot run as a board would (they pass on arm64 hardware):
# LocalVideo.LoopsWithoutLongPause measures a 25 fps clip's pace, which emulated decoding of
# 1080p pictures cannot keep; PoseNew.MissingInterpreter needs glibc's posix_spawn to report
# a program that cannot be started, which it does through a vfork the emulator does not
# share; StateSender.AHalfCloseIsNoDeparture... asks the kernel's socket diagnostics
# (sock_diag netlink), which the emulator does not translate.
EMULATION_LIMITS='^(LocalVideo\.LoopsWithoutLongPause|PoseNew\.MissingInterpreter|StateSender\.AHalfCloseIsNoDepartureACloseOrAResetIs)$'

# The fleet's repository carries a release for both architectures: published to canary with
# a key made here, both package indexes name it.
both_architectures() {
  local dir status=0 fpr arch package
  dir=$(mktemp -d /tmp/halvo-fleet-check.XXXXXX)
  export GNUPGHOME=$dir/gnupg
  mkdir -m 0700 "$GNUPGHOME"
  gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-gen-key 'halvo test <test@example.com>' ed25519 sign never 2> /dev/null &&
    fpr=$(gpg --batch --with-colons --list-secret-keys 2> /dev/null | awk -F: '/^fpr/ {print $10; exit}') &&
    bash scripts/publish.sh --repo "$dir/repo" init --key "$fpr" > /dev/null &&
    bash scripts/publish.sh --repo "$dir/repo" add "$@" > /dev/null &&
    bash scripts/publish.sh --repo "$dir/repo" canary "$(dpkg-deb -f "$1" Version)" || status=1
  for arch in amd64 arm64; do
    for package in halvo halvo-detector; do
      grep -q "^Package: $package\$" "$dir/repo/public/dists/canary/main/binary-$arch/Packages" 2> /dev/null ||
        { echo "The fleet's repository does not carry $package for $arch"; status=1; }
    done
  done
  gpgconf --kill gpg-agent
  unset GNUPGHOME
  rm -rf "$dir"
  return $status
}

# The arm64 kiosk's programs, built against the arm64 root once it is made (after the
# ThreadSanitizer parts: one build in the background at a time).
arm64_build() {
  await tsan-build
  await sysroot
  build arm64 halvo halvo-ctl halvo-frontend
}

# A detector package for arm64 ($1, Debian release $2), checked: lintian, MediaPipe's aarch64
# library, the model bundle of .venv byte for byte, and on Debian 12 the legacy detector with
# its aarch64 libraries. (Each check names its failure: `set -e` does not hold in a function
# called where its status is tested.)
arm64_detector_contents() {
  local deb=$1 release=$2 dir lib python=3.11 problems=()
  [ "$release" = bookworm ] || python=3.13
  dir=$(mktemp -d /tmp/halvo-detector-check.XXXXXX)
  lib=$dir/usr/lib/halvo-detector
  lintian --fail-on error "$deb" || problems+=("lintian found errors")
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || problems+=("its architecture is not arm64")
  dpkg-deb -x "$deb" "$dir" || problems+=("it cannot be unpacked")
  file -b "$lib/lib/python$python/site-packages/mediapipe/tasks/c/libmediapipe.so" | grep -q "ARM aarch64" ||
    problems+=("MediaPipe's library is not for aarch64")
  [ "$(sha256sum < "$lib/share/halvo/pose_landmarker.task")" = "$(sha256sum < .venv/share/halvo/pose_landmarker.task)" ] ||
    problems+=("its model bundle differs from .venv's")
  if [ "$release" = bookworm ]; then
    file -b "$lib"/legacy/lib/python3.11/site-packages/mediapipe/python/_framework_bindings*.so | grep -q "ARM aarch64" ||
      problems+=("the legacy MediaPipe's library is not for aarch64")
    [ -x "$lib/legacy_pose_detector.py" ] || problems+=("the legacy detector is missing")
  else
    [ ! -e "$lib/legacy" ] || problems+=("it has a legacy detector, which Debian 13 cannot run")
  fi
  if find "$lib" -name '*.so*' -type f -exec file -b {} + | grep ELF | grep -qv "ARM aarch64"; then
    problems+=("it has libraries for another processor")
  fi
  rm -rf "$dir"
  [ ${#problems[@]} = 0 ] && return 0
  echo "$deb: $(IFS=';'; echo "${problems[*]}" | sed 's/;/; /g')"
  return 1
}

# The arm64 packages, built and checked (lintian, an aarch64 halvo, the files of the amd64
# package; the detector's for Debian 12 and 13), and published with the amd64 ones; the
# kiosk's path in ARM64_DEB.
arm64_package() {
  ARM64_DEB=$(bash scripts/package.sh --arch arm64)
  lintian --fail-on error "$ARM64_DEB"
  [ "$(dpkg-deb -f "$ARM64_DEB" Architecture)" = arm64 ]
  dpkg-deb --fsys-tarfile "$ARM64_DEB" | tar -xO ./usr/bin/halvo | file - | grep -q "ARM aarch64"
  local detector release
  for release in trixie bookworm; do
    detector=$(bash scripts/package.sh --detector --arch arm64 --release "$release")
    arm64_detector_contents "$detector" "$release"
  done
  ARM64_DETECTOR_DEB=$detector  # Debian 12's
  both_architectures "$(bash scripts/package.sh)" "$ARM64_DEB" "$(bash scripts/package.sh --detector)" \
    "$ARM64_DETECTOR_DEB"
}

# The arm64 kiosk, built: a journey under the emulator, its package, the detector's aarch64
# resolution and CPU floor.
arm64() {
  await arm64-build
  elapsed "built build-arm64 (the kiosk's programs)"
  ctest --preset arm64 -R '^integration_emulated$'
  arm64_package
  await resolve-aarch64
  cat build-roots/resolve-aarch64.log
  bash scripts/detector-aarch64.sh --floor
  elapsed "tested build-arm64, $(basename "$ARM64_DEB"), the detector's aarch64 resolution and CPU floor"
}

# The arm64 kiosk whole (scripts/test.sh --arm64): every unit test under the emulator, its
# package, and both detectors' aarch64 wheels on the photograph.
arm64_full() {
  await sysroot
  build arm64
  elapsed "built build-arm64"
  ctest --preset arm64 -E "$EMULATION_LIMITS"
  arm64_package
  bash scripts/venv.sh --resolve aarch64
  # The detectors' test on the photograph is the amd64 build's (halvo_tests' RealDetector):
  # the requirements' wheels, then the detector package's.
  build default halvo_tests
  bash scripts/detector-aarch64.sh build
  bash scripts/detector-aarch64.sh --package "$ARM64_DETECTOR_DEB" build
  elapsed "tested build-arm64, $(basename "$ARM64_DEB"), the detectors' aarch64 wheels and $(basename "$ARM64_DETECTOR_DEB")"
}

# The Debian 13 kiosk's build, inside the Debian 13 root once it is made (after the arm64
# programs).
trixie_build() {
  await arm64-build
  await trixie-root
  bash scripts/in-root.sh trixie sh -c 'cmake --preset trixie > /dev/null && cmake --build --preset trixie'
}

# The Debian 13 kiosk, built, everything run inside the Debian 13 root: its unit tests and the
# detector's suite (the new detector alone: that release has no legacy one), the package, and
# the package installed with a journey through the installed halvo and detector.
trixie() {
  await trixie-build
  elapsed "built build-trixie"
  bash scripts/in-root.sh trixie sh -c 'ctest --preset trixie -E "^integration_" && ctest --preset trixie -R "^integration_detector$"'
  local deb detector
  deb=$(bash scripts/package.sh --release trixie)
  detector=$(bash scripts/package.sh --detector --release trixie)
  bash scripts/in-root.sh trixie lintian --fail-on error "$deb" "$detector"
  # Both packages as a kiosk installs them (the detector's dependencies from Debian 13, neither
  # OpenCV nor matplotlib among them), what they add, and a visitor's journey through the
  # installed halvo and the packaged detector on that release's numpy and Python 3.13.
  bash scripts/in-root.sh --scratch trixie sh -c '
    apt-get update -q > /tmp/install.log 2>&1 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$1" "$2" >> /tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
    grep -E "newly installed|After this operation" /tmp/install.log
    for drawing in python3-opencv python3-matplotlib; do
      if dpkg-query -W -f "\${Status}" "$drawing" 2> /dev/null | grep -q "ok installed"; then
        echo "installing halvo and halvo-detector brought $drawing, which the detector does not need"; exit 1
      fi
    done
    /usr/lib/halvo-detector/bin/python3 /usr/lib/halvo-detector/pose_detector.py --check
    export HALVO_EXE=/usr/bin/halvo HALVO_DETECTOR_SCRIPT=/usr/lib/halvo-detector/pose_detector.py
    export HALVO_DETECTOR_VENV=/usr/lib/halvo-detector HALVO_LEGACY_DETECTOR_VENV=
    tests/integration/isolated.sh python3 -m pytest -q -p no:cacheprovider tests/integration/test_detector.py' \
    installed "$deb" "$detector"
  elapsed "tested build-trixie, $(basename "$deb") and $(basename "$detector"), installed"
}

# The Debian 13 arm64 kiosk: the cross build with Debian 13's cross compiler against its arm64
# root, inside the Debian 13 root, every unit test under the emulator, its package, and a
# visitor's journey with the packaged halvo and detector, all emulated.
trixie_arm64() {
  bash scripts/root.sh sysroot trixie arm64 > /dev/null
  bash scripts/in-root.sh trixie sh -c 'cmake --preset trixie-arm64 > /dev/null && cmake --build --preset trixie-arm64'
  elapsed "built build-trixie-arm64"
  bash scripts/in-root.sh trixie ctest --preset trixie-arm64 -E "$EMULATION_LIMITS"
  local deb
  deb=$(bash scripts/package.sh --release trixie --arch arm64)
  bash scripts/in-root.sh trixie lintian --fail-on error "$deb"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/halvo | file - | grep -q "ARM aarch64"
  bash scripts/journey-arm64.sh trixie "$deb"
  elapsed "tested build-trixie-arm64 and $(basename "$deb") under the emulator"
}

if [ "${1:-}" = "--tsan" ]; then
  background venvs 0 bash scripts/venv.sh
  build tsan
  elapsed "built build-tsan"
  suite tsan build-tsan
  exit
fi

# The roots beside the first build, at a low priority; the detectors' environments, which
# the first tests need, at the build's.
background sysroot 10 bash scripts/root.sh sysroot bookworm arm64
background trixie-root 10 sh -c \
  'bash scripts/root.sh build trixie && bash scripts/in-root.sh trixie bash scripts/venv.sh --new-only .venv-trixie'
background venvs 0 sh -c 'bash scripts/venv.sh && bash scripts/detector-package.sh --fetch'
if [ "${1:-}" = "--arm64" ]; then
  await venvs
  arm64_full
  await trixie-root
  trixie_arm64
  elapsed "arm64 tests passed"
  exit
fi
background resolve-aarch64 10 bash scripts/venv.sh --resolve aarch64

build default
elapsed "built build"
# Each later build compiles while the one before it is tested.
background asan-build 19 build asan
suite default build
bash scripts/demo.sh --smoke
elapsed "demo smoke run passed"
await asan-build
elapsed "built build-asan"
background tsan-build 19 build tsan "${THREADED_TARGETS[@]}"
background arm64-build 19 arm64_build
background trixie-build 19 trixie_build
suite asan build-asan
await tsan-build
elapsed "built build-tsan (the threaded parts)"
suite tsan build-tsan threaded
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
elapsed "fuzzed"
arm64
trixie
elapsed "all tests passed"
