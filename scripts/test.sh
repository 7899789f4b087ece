#!/usr/bin/env bash
# Installs the packages, builds everything and runs every test.
# Usage: scripts/test.sh [build-dir] [extra cmake arguments...]
# GUI tests need a display and sound tests a sound server: both are started
# here (Xvfb through xvfb-run, PulseAudio with a null sink).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
shift || true
if [ "${ZELVO_SKIP_INSTALL:-0}" != 1 ]; then "$root/scripts/install-deps.sh"; fi
cmake -S "$root" -B "$build" -G Ninja "$@"
cmake --build "$build"
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$root/scripts/with-sound-server.sh" \
  ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)"
