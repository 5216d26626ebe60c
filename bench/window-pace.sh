#!/usr/bin/env bash
# Measures how the real main window keeps pace with a live book (bench/window_pace.cpp), on a virtual
# display with software rendering as scripts/run.sh gives the program, beside a throwaway keyring.
# Usage: bench/window-pace.sh [--seconds N] [--trades PER_SECOND]   (after scripts/build.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${KX_WINDOW_PACE:-$here/build/bench/window_pace}"
export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1600x900x24 +extension DAMAGE" \
  dbus-run-session -- bash "$here/scripts/keyring-session.sh" "$program" "$@"
