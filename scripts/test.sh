#!/usr/bin/env bash
# Installs everything, builds everything and runs every test; then builds the libraries and their
# tests a second time under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (no
# program, no page, no window tests, no front-end tests, no benchmarks) into build-asan/ and runs
# those. Each run ends with CTest's summary; the script fails when either run does.
# The tests run on a private session bus with a throwaway, unlocked Secret Service.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${KX_JOBS:-$(nproc)}"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_WERROR=ON \
  -DKX_SANITIZE=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 >/dev/null
cmake --build "$here/build-asan" -j "$jobs"

run_ctest() {
  local dir="$1"
  # The bus daemon and the keyring daemon write their own chatter to this file, not to the output.
  export KX_KEYRING_LOG="$dir/keyring-session.log"
  : >"$KX_KEYRING_LOG"
  export KX_STDERR_FD=3
  (cd "$dir" && dbus-run-session -- bash "$here/scripts/keyring-session.sh" \
     ctest --output-on-failure -j "$jobs" --timeout 300 </dev/null 3>&2 2>>"$KX_KEYRING_LOG")
}

rc=0
echo "[test] tests"
run_ctest "$here/build" || rc=1
echo "[test] tests under ASan, UBSan and LSan"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_ctest "$here/build-asan" || rc=1
exit "$rc"
