#!/usr/bin/env bash
# Installs everything, builds everything and starts the program. Without a display it runs the
# program on a virtual one, saves a screenshot of its main window after a few seconds, and stops.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
program="$here/build/src/kestrix2"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi

shot="$here/build/kestrix2-screenshot.png"
rm -f "$shot"
# Software rendering: a virtual display has no GPU.
export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
xvfb-run -a -s "-screen 0 1600x900x24" bash -c '
  "$1" "${@:3}" &
  pid=$!
  sleep "${KX_SCREENSHOT_DELAY:-8}"
  import -window root "$2" || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
' run "$program" "$shot" "$@"
if [ -f "$shot" ]; then
  echo "kestrix2 ran on a virtual display (no display here); screenshot of its main window: $shot"
else
  echo "kestrix2 ran on a virtual display, but no screenshot could be taken" >&2
  exit 1
fi
