#!/usr/bin/env bash
# Installs everything, builds everything and starts the program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
if [ -x "$here/build/src/kestrix2" ]; then
  exec "$here/build/src/kestrix2" "$@"
fi
echo "kestrix2: libraries, tests and benchmarks are built in build/; this build has no program entry to start."
