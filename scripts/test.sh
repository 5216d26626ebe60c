#!/usr/bin/env bash
# Installs everything, builds everything and runs every test. The last lines are CTest's summary.
# The tests run on a private session bus with a throwaway, unlocked Secret Service.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
cd "$here/build"
ctest_cmd=(ctest --output-on-failure -j "${KX_JOBS:-$(nproc)}" --timeout 300)
# The bus daemon and the keyring daemon write their own chatter to this file, not to the output.
export KX_KEYRING_LOG="$here/build/keyring-session.log"
: >"$KX_KEYRING_LOG"
export KX_STDERR_FD=3
exec dbus-run-session -- bash "$here/scripts/keyring-session.sh" "${ctest_cmd[@]}" \
  </dev/null 3>&2 2>>"$KX_KEYRING_LOG"
