#!/usr/bin/env bash
# Installs everything, builds everything and runs every test. The last lines are CTest's summary.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
cd "$here/build"
exec ctest --output-on-failure -j "${KX_JOBS:-$(nproc)}" --timeout 300
