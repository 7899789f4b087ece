#!/usr/bin/env bash
# Plays a live HLS station (one-second segments, so a request a second) on
# loopback through our audio layer and samples its memory over time.
# Usage: bench/audio/hls_memory.sh [seconds, default 600]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench-audio"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" audio_driver >/dev/null
exec python3 "$here/hls_memory.py" "$build/audio_driver" "${1:-600}"
