#!/usr/bin/env bash
# Builds the threaded subsystems' tests under ThreadSanitizer and runs them:
# the audio layer, the engine, the remote control (its clients beside the
# window's thread), the settings store (concurrent saves) and the HTTP client.
# The packages must be installed (scripts/install-deps.sh).
# Usage: scripts/test-threads.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-tsan"}
folders=(audio streamer remote quorvel platform)
cmake -S "$root" -B "$build" -G Ninja -DZELVO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
# Ninja's per-folder targets build just these test programs and what they need.
cmake --build "$build" --target $(printf 'tests/%s/all ' "${folders[@]}")
labels=$(IFS='|'; echo "^(${folders[*]})\$")
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$root/scripts/with-sound-server.sh" \
  ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$(nproc)" -L "$labels"
