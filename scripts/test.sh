#!/usr/bin/env bash
# Sets up everything the tests need on a fresh Debian 12 machine, builds, and runs every test:
#   1. the GCC build (build/): every unit and black-box test; the benchmarks are compiled;
#   2. the sanitizer build (build-asan/, clang with AddressSanitizer, UndefinedBehaviorSanitizer
#      and LeakSanitizer): the same tests again; any sanitizer report fails the run;
#   3. every fuzz target for FUZZ_SECONDS seconds (default 20), from the sanitizer build.
# scripts/test.sh --tsan runs the whole suite under ThreadSanitizer instead (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

bash scripts/deps.sh
bash scripts/venv.sh

elapsed() { echo "[$(( $(date +%s) - started )) s] $*"; }

# Unity builds (eight sources per compiler run) and light debug information: about a third
# of the build time of one compiler run per source with full debug information.
FAST_BUILD=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)

# Builds with clang and the given sanitizers in $1, runs the suite, fails on any report.
sanitized_suite() {
  local dir=$1 sanitizers=$2 fuzz=$3
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_WERROR=ON \
    -DHALVO_BENCH=OFF -DHALVO_SANITIZE="$sanitizers" -DHALVO_FUZZ="$fuzz" "${FAST_BUILD[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" > /dev/null
  cmake --build "$dir" -j2
  elapsed "built $dir"
  local reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  (
    export HALVO_SANITIZER_REPORTS="$reports"
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=0"
    export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
    export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
    cd "$dir" && ctest -j2 --output-on-failure
  ) || status=1
  if compgen -G "$reports/*" > /dev/null; then
    echo "Sanitizer reports in $reports:"
    for f in "$reports"/*; do echo "== $f"; head -c 20000 "$f"; done
    status=1
  fi
  elapsed "tested $dir"
  return $status
}

if [ "${1:-}" = "--tsan" ]; then
  sanitized_suite build-tsan thread OFF
  exit
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_WERROR=ON "${FAST_BUILD[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" > /dev/null
cmake --build build -j2
elapsed "built build"
(cd build && ctest -j2 --output-on-failure)
elapsed "tested build"

sanitized_suite build-asan address,undefined ON

bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
elapsed "fuzzed; all tests passed"
