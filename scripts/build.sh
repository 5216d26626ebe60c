#!/usr/bin/env bash
# Configures and builds everything into build/ (warnings are errors).
# Each library and each test program compiles as one unit (a batch size of 0): the files of one
# target share their headers and template instances, so a whole build takes a tenth less compile
# time than in batches of eight, and the sanitizer build a fifth less. Batches of eight, CMake's
# default, suit rebuilding after an edit better.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${KX_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_WERROR=ON \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 >/dev/null
cmake --build build -j "$jobs"
