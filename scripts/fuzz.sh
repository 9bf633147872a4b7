#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 60), as many at once as there are cores, and
# fails on the first crash.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# The targets come from the sanitizer build (build-asan, made by scripts/test.sh, or here
# preset "asan", when it is missing). Each starts from its committed seeds (fuzz/corpus/<target>) plus
# what earlier runs found (build-asan/fuzz-found/<target>); crash inputs are written to
# build-asan/fuzz-crashes/. A crash that a long run finds belongs in fuzz/corpus/<target>
# once it is fixed, so that every later run repeats it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${HALVO_FUZZ_BUILD:-build-asan}
all=(fuzz_command fuzz_detector_answer fuzz_web_answer fuzz_nats_request fuzz_dyn_config fuzz_config_toml
     fuzz_outbox_record fuzz_view_request fuzz_button_events)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

if [ ! -x "$build/fuzz/${targets[0]}" ]; then
  cmake --preset asan > /dev/null
  cmake --build --preset asan --target "${targets[@]}"
fi

dict_for() {
  case "$1" in
    fuzz_config_toml) echo fuzz/toml.dict ;;
    fuzz_detector_answer|fuzz_button_events) echo "" ;;
    fuzz_view_request) echo fuzz/http.dict ;;
    *) echo fuzz/json.dict ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/fuzz-crashes"
# One target: its run, then its figures, or the end of its log and the crash's place.
fuzz_one() {
  local t=$1 found="$build/fuzz-found/$1" dict
  mkdir -p "$found"
  dict=$(dict_for "$t")
  local args=(-max_total_time="$seconds" -print_final_stats=1 -max_len=4096 -rss_limit_mb=2048 -timeout=10
              -artifact_prefix="$build/fuzz-crashes/$t-")
  [ -n "$dict" ] && args+=(-dict="$dict")
  if ! "$build/fuzz/$t" "${args[@]}" "$found" "fuzz/corpus/$t" > "$build/fuzz-$t.log" 2>&1; then
    tail -n 60 "$build/fuzz-$t.log"
    echo "fuzz target $t failed; the input is in $build/fuzz-crashes/" >&2
    return 1
  fi
  grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb" "$build/fuzz-$t.log" | tr '\n' ' '
  echo
}

# A target runs on one core: as many run side by side as there are cores (FUZZ_JOBS), each
# for its full time, their reports shown in the targets' order.
jobs=${FUZZ_JOBS:-$(nproc)}
failed=0
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  batch=("${targets[@]:i:jobs}")
  pids=()
  for t in "${batch[@]}"; do
    fuzz_one "$t" > "$build/fuzz-$t.report" 2>&1 &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    status=0
    wait "${pids[$k]}" || status=1
    echo "== ${batch[$k]}: ${seconds} s"
    cat "$build/fuzz-${batch[$k]}.report"
    [ "$status" = 0 ] || failed=1
  done
  [ "$failed" = 0 ] || exit 1
done
