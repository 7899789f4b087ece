#!/usr/bin/env bash
# Plays one local 128 kbit/s MP3 stream (paced in real time, with ICY titles)
# through our audio layer and through mpg123, ffplay and mpv, and prints CPU
# seconds per second of audio and peak memory for each, plus our time to the
# first sample and time to free.
# Usage: bench/audio/run.sh [seconds per player, default 30]
# Runs with the private PulseAudio of scripts/with-sound-server.sh; installs
# the other players from Debian when they are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench-audio"
source "$root/bench/other_players.sh"
install_other_players
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" audio_driver >/dev/null
exec "$root/scripts/with-sound-server.sh" python3 "$here/compare.py" "$build/audio_driver" "${1:-30}"
