#!/usr/bin/env bash
# Installs what the test suite needs (only what is missing), builds lorv,
# and runs every test: once in a normal build and once under
# AddressSanitizer + UndefinedBehaviorSanitizer, which also has the DSP
# checking mode built in (a few stream cases run with it).
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# --- system packages -------------------------------------------------------
need_pkgs=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_cmd cmake   || need_pkgs+=(cmake)
have_cmd ninja   || need_pkgs+=(ninja-build)
have_cmd g++     || need_pkgs+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need_pkgs+=(libgtest-dev)
for extra in ${LORV_EXTRA_PKGS:-}; do need_pkgs+=("$extra"); done
if [ -f tools/packages.txt ]; then
  while read -r cmd pkg; do
    case "$cmd" in ''|\#*) continue ;; esac
    if [ "${cmd#/}" != "$cmd" ]; then [ -e "$cmd" ] || need_pkgs+=("$pkg")
    else have_cmd "$cmd" || need_pkgs+=("$pkg"); fi
  done < tools/packages.txt
fi
if [ ${#need_pkgs[@]} -gt 0 ]; then
  echo "test.sh: installing ${need_pkgs[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${need_pkgs[@]}"
fi

# --- node packages (decoder check) ----------------------------------------
if [ -f package-lock.json ] && [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi

# --- build and test --------------------------------------------------------
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

echo "== normal build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORV_WERROR=ON
echo "== sanitizer build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DLORV_SANITIZE=ON -DLORV_WERROR=ON -DLORV_DSP_CHECK=ON
echo "== thread sanitizer: threaded encodes, the lookahead thread, threaded input =="
# Only what the threaded tests need is built; any report fails the run.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORV_TSAN=ON -DLORV_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target lorv_cli threads_e2e_test threads_test input_extra_test
TSAN_OPTIONS=halt_on_error=1:exitcode=66 build-tsan/threads_test
TSAN_OPTIONS=halt_on_error=1:exitcode=66 build-tsan/input_extra_test --gtest_filter='ThreadInput.*'
tsan_cases=frame2_bpyramid_dia,frame8_umh_vbv,frame16_tesa_interlaced_few_frames,frame4_slice_max_size_intra_refresh_cavlc
tsan_cases=$tsan_cases,frame4_shorter_than_delay,frame2_real_clip_thread_input,sliced2_bframes
tsan_cases=$tsan_cases,frame3_field_pairs_woven_bframes_cavlc,frame4_field_pairs_real_woven_bff
tsan_cases=$tsan_cases,frame4_field_pairs_real_woven_long_vectors
tsan_cases=$tsan_cases,sliced4_zerolatency_vbv_psnr_ssim,sliced3_slice_max_size,sliced8_interlaced_cavlc,sliced4_cabac_zero_words
TSAN_OPTIONS=halt_on_error=1:exitcode=66 LORV_THREAD_RUNS=2 LORV_THREAD_CASES=$tsan_cases \
  ctest --test-dir build-tsan -L threads --output-on-failure --timeout 600
echo "== fuzz harnesses: every seed, then a few seconds each =="
LORV_WERROR=ON tools/fuzz.sh -t "${LORV_FUZZ_SECONDS:-3}" -j "$jobs"
