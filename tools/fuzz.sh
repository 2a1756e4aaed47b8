#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang) and runs each over its seed corpus, then for a given time.
#
#   tools/fuzz.sh [-t seconds] [-j harnesses-at-once] [-k] [harness...]
#
# Every harness first replays tests/fuzz/corpus/<harness>, then fuzzes for
# the given seconds (default 60; 0 = replay only). New inputs go to
# build-fuzz/corpus/<harness> (kept between runs, never into the repository;
# LORV_FUZZ_BUILD names another build directory);
# crashes to build-fuzz/crashes/<harness>/. -k keeps the finds of earlier
# runs as seeds. The last line of each harness's log gives its executions.
# Exit status 1 when any harness failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=60
parallel=1
keep=0
while getopts "t:j:k" o; do
  case $o in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    k) keep=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
all=$(cd tests/fuzz/corpus && ls)
harnesses=${*:-$all}

build=${LORV_FUZZ_BUILD:-$root/build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DLORV_FUZZ=ON -DLORV_TESTS=OFF -DLORV_WERROR="${LORV_WERROR:-OFF}" >/dev/null
cmake --build "$build" --target lorv_fuzzers -j "${LORV_FUZZ_BUILD_JOBS:-$(nproc)}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local h=$1 seeds=$root/tests/fuzz/corpus/$1 work=$build/corpus/$1 crashes=$build/crashes/$1
  [ -d "$seeds" ] || { echo "fuzz: no corpus for $h" >&2; return 1; }
  [ "$keep" = 1 ] || rm -rf "$work"
  mkdir -p "$work" "$crashes"
  local log=$build/fuzz_$h.log
  # Replay: every seed once.
  if ! "$build/fuzz_$h" -runs=0 -timeout=20 -rss_limit_mb=4096 -artifact_prefix="$crashes/" "$seeds" >"$log" 2>&1; then
    echo "fuzz_$h: FAILED on its corpus (log: $log)"; tail -30 "$log"; return 1
  fi
  if [ "$seconds" -gt 0 ]; then
    if ! "$build/fuzz_$h" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=4096 \
        -artifact_prefix="$crashes/" -print_final_stats=1 "$work" "$seeds" >>"$log" 2>&1; then
      echo "fuzz_$h: FAILED (log: $log, inputs in $crashes)"; tail -40 "$log"; return 1
    fi
  fi
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  echo "fuzz_$h: ok, ${execs:-replay} executions in ${seconds}s"
}

status=0
pids=()
for h in $harnesses; do
  run_one "$h" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
