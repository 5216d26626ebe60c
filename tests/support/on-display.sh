#!/usr/bin/env bash
# Runs a test program on a virtual display of its own, started for this run and stopped after it.
# Usage: on-display.sh <Xvfb> <program> [args...]
# The server picks a free display number itself and names it once it accepts connections, so
# programs started side by side never race for a number. Listing a program's tests runs it plainly.
set -euo pipefail
xvfb="$1"
shift
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then exec "$@"; fi
done

# WebKitGTK on a virtual display: no DMA-BUF renderer, no GPU compositing, software GL.
export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1

dir="$(mktemp -d "${TMPDIR:-/tmp}/kx-display.XXXXXX")"
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/ready"
"$xvfb" -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/ready" 2>"$dir/server.log" &
server=$!
number=""
read -r number <"$dir/ready" || true
if [ -z "$number" ]; then
  echo "on-display: the virtual display did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
fi
rc=0
DISPLAY=":$number" "$@" || rc=$?
exit "$rc"
