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
#      that scripts/root.sh makes, in the background, while the first build runs): its programs,
#      a visitor's journey under the user-mode emulator, its package checked by lintian and
#      published with the amd64 package to a fleet repository (both architectures), the
#      detectors' requirements resolved for aarch64 (in the background too), and the new
#      detector's refusal on a Raspberry Pi 4's CPU, emulated (scripts/detector-aarch64.sh
#      --floor, with Debian 13's qemu: scripts/emulator.sh);
#   7. the Debian 13 kiosk (preset "trixie", build-trixie/: GCC 14 and FFmpeg 7.1, built inside
#      the Debian 13 root that scripts/root.sh makes in the background while the first build
#      runs, with the detector's environment for that release's Python): its unit tests, the
#      new detector's golden and protocol tests and a visitor's journey with it on that
#      release's Python 3.13 (.venv-trixie), its package checked by lintian, installed into a
#      scratch copy of the root, and a journey with the installed halvo and detector.
# scripts/test.sh --arm64 runs the arm64 builds whole instead: every unit test of both arm64
# kiosks under the emulator (Debian 12: preset "arm64"; Debian 13: preset "trixie-arm64",
# built inside the Debian 13 root against its arm64 root), their packages, both detectors'
# aarch64 wheels on the photograph under the emulator (scripts/detector-aarch64.sh), and the
# Debian 13 arm64 package's journey with its detector under the emulator
# (scripts/journey-arm64.sh). The arm64 unit tests and the detectors' runs on the photograph
# are the amd64 builds' tests and the same detectors and models on another processor, and the
# slowest part of the emulated runs; they moved here to keep the test command within an hour.
# The detectors' environments (scripts/venv.sh) are made in the background while the first
# build compiles, the roots too; each stage waits for what it needs.
# scripts/test.sh --tsan runs the whole suite under ThreadSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

bash scripts/deps.sh --cross
mkdir -p build-roots

elapsed() { echo "[$(( $(date +%s) - started )) s] $*"; }

# Builds the preset $1 (folder $2) and runs its suite, or with a third argument "threaded"
# only the threaded parts (THREADED_TARGETS, THREADED_UNITS, THREADED_SUITES); fails on any
# sanitizer report.
THREADED_TARGETS=(halvo halvo-ctl quorvin_core_tests quorvin_networking_tests quorvin_image_tests)
THREADED_UNITS='^(quorvin_core_tests|quorvin_networking_tests|quorvin_image_tests)$'
THREADED_SUITES='^integration_(nats|cluster|boot)$'
suite() {
  local preset=$1 dir=$2 part=${3:-all}
  cmake --preset "$preset" > /dev/null
  if [ "$part" = threaded ]; then
    cmake --build --preset "$preset" --target "${THREADED_TARGETS[@]}"
  else
    cmake --build --preset "$preset"
  fi
  elapsed "built $dir"
  venvs_ready || return 1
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

# The detectors' environments (.venv, .venv-legacy), made in the background by the default run:
# waits for them once.
venv_maker=
venvs_ready() {
  [ -n "$venv_maker" ] || return 0
  wait "$venv_maker" || { echo "Cannot make the detectors' environments:"; cat build-roots/venv.log; return 1; }
  venv_maker=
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
  local dir
  dir=$(mktemp -d /tmp/halvo-fleet-check.XXXXXX)
  (
    set -e
    export GNUPGHOME=$dir/gnupg
    mkdir -m 0700 "$GNUPGHOME"
    gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-gen-key 'halvo test <test@example.com>' ed25519 sign never 2> /dev/null
    fpr=$(gpg --batch --with-colons --list-secret-keys 2> /dev/null | awk -F: '/^fpr/ {print $10; exit}')
    bash scripts/publish.sh --repo "$dir/repo" init --key "$fpr" > /dev/null
    bash scripts/publish.sh --repo "$dir/repo" add "$@" > /dev/null
    bash scripts/publish.sh --repo "$dir/repo" canary "$(dpkg-deb -f "$1" Version)"
    for arch in amd64 arm64; do
      grep -q '^Package: halvo$' "$dir/repo/public/dists/canary/main/binary-$arch/Packages"
    done
    gpgconf --kill gpg-agent
  ) || { rm -rf "$dir"; echo "The fleet's repository does not carry both architectures"; return 1; }
  rm -rf "$dir"
}

# The arm64 kiosk: cross build, a journey under the emulator, its package, the detector's
# aarch64 resolution and CPU floor; with "full" every unit test and both detectors' aarch64
# wheels on the photograph under the emulator instead (scripts/test.sh --arm64).
arm64() {
  local part=${1:-kiosk}
  wait "$root_maker" || { echo "Cannot make the arm64 root:"; cat build-roots/root.log; return 1; }
  cmake --preset arm64 > /dev/null
  if [ "$part" = full ]; then
    cmake --build --preset arm64
    elapsed "built build-arm64"
    ctest --preset arm64 -E "$EMULATION_LIMITS"
  else
    cmake --build --preset arm64 --target halvo halvo-ctl halvo-frontend
    elapsed "built build-arm64 (the kiosk's programs)"
    ctest --preset arm64 -R '^integration_emulated$'
  fi
  local deb
  deb=$(bash scripts/package.sh --arch arm64)
  lintian --fail-on error "$deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ]
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/halvo | file - | grep -q "ARM aarch64"
  both_architectures "$(bash scripts/package.sh)" "$deb"
  if [ "$part" = full ]; then
    bash scripts/venv.sh --resolve aarch64
    # The detectors' test on the photograph is the amd64 build's (halvo_tests' RealDetector).
    cmake --preset default > /dev/null
    cmake --build --preset default --target halvo_tests
    bash scripts/detector-aarch64.sh build
    elapsed "tested build-arm64, $(basename "$deb") and the detectors' aarch64 wheels"
    return
  fi
  wait "$resolver" || { echo "The detector's requirements do not resolve for aarch64:"; cat build-roots/resolve-aarch64.log; return 1; }
  cat build-roots/resolve-aarch64.log
  bash scripts/detector-aarch64.sh --floor
  elapsed "tested build-arm64, $(basename "$deb"), the detector's aarch64 resolution and CPU floor"
}

# The Debian 13 kiosk, everything run inside the Debian 13 root: the build, its unit tests and
# the detector's suite (the new detector alone: that release has no legacy one), the package,
# and the package installed with a journey through the installed halvo and detector.
trixie() {
  wait "$trixie_maker" || { echo "Cannot make the Debian 13 root and its detector's environment:"; cat build-roots/build-trixie.log; return 1; }
  bash scripts/in-root.sh trixie sh -c 'cmake --preset trixie > /dev/null && cmake --build --preset trixie'
  elapsed "built build-trixie"
  bash scripts/in-root.sh trixie sh -c 'ctest --preset trixie -E "^integration_" && ctest --preset trixie -R "^integration_detector$"'
  local deb
  deb=$(bash scripts/package.sh --release trixie)
  bash scripts/in-root.sh trixie lintian --fail-on error "$deb"
  bash scripts/in-root.sh --scratch trixie sh -c '
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$1" > /tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
    export HALVO_EXE=/usr/bin/halvo HALVO_DETECTOR_SCRIPT=/usr/share/halvo/detector/pose_detector.py
    export HALVO_DETECTOR_VENV=$PWD/.venv-trixie HALVO_LEGACY_DETECTOR_VENV=
    tests/integration/isolated.sh python3 -m pytest -q -p no:cacheprovider tests/integration/test_detector.py -k visitors_photo' \
    installed "$deb"
  elapsed "tested build-trixie and $(basename "$deb"), installed"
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
  bash scripts/venv.sh
  suite tsan build-tsan
  exit
fi

bash scripts/root.sh sysroot bookworm arm64 > build-roots/root.log 2>&1 &
root_maker=$!
(bash scripts/root.sh build trixie && bash scripts/in-root.sh trixie bash scripts/venv.sh --new-only .venv-trixie) \
  > build-roots/build-trixie.log 2>&1 &
trixie_maker=$!
if [ "${1:-}" = "--arm64" ]; then
  bash scripts/venv.sh
  arm64 full
  wait "$trixie_maker" || { echo "Cannot make the Debian 13 root:"; cat build-roots/build-trixie.log; exit 1; }
  trixie_arm64
  elapsed "arm64 tests passed"
  exit
fi
bash scripts/venv.sh > build-roots/venv.log 2>&1 &
venv_maker=$!
bash scripts/venv.sh --resolve aarch64 > build-roots/resolve-aarch64.log 2>&1 &
resolver=$!
suite default build
bash scripts/demo.sh --smoke
elapsed "demo smoke run passed"
suite asan build-asan
suite tsan build-tsan threaded
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
elapsed "fuzzed"
arm64
trixie
elapsed "all tests passed"
