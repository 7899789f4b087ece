#!/usr/bin/env bash
# The playback engine beside the audio layer, mpg123, ffplay and mpv on one
# local stream (the engine with the equaliser on and a recording running),
# then the switching run: a new station every 2 s, the time of each switch
# and the resident memory at the start and the end.
# Usage: bench/streamer/run.sh [seconds per player, default 30] [switch seconds, default 120]
# Runs with the private PulseAudio of scripts/with-sound-server.sh; installs
# the other players from Debian when they are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench-streamer"
source "$root/bench/other_players.sh"
install_other_players
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" streamer_driver audio_driver >/dev/null
exec "$root/scripts/with-sound-server.sh" python3 "$here/compare.py" \
  "$build/streamer_driver" "$build/audio_driver" "${1:-30}" "${2:-120}"
