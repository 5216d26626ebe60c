#!/usr/bin/env bash
# Runs a ThreadSanitizer test program with address-space randomisation turned off for it
# when the kernel lets us (see tests/runtime/CMakeLists.txt), and plainly otherwise.
set -u
prog="$1"
shift
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$prog" "$@"
fi
exec "$prog" "$@"
