#!/usr/bin/env bash
# The whole player, idle and playing a local 128 kbit/s MP3 station with the
# equaliser on, beside cvlc, mpg123, ffplay and mpv on the same station: CPU
# seconds per second of audio, peak RSS and private memory, and our CPU time
# as a ratio to cvlc's.
# Usage: bench/program/run.sh [seconds per player, default 90]
# Builds the player (Release) and runs everything under a test display and
# the private PulseAudio of scripts/with-sound-server.sh; installs the other
# players from Debian when they are missing. Runs as root (cvlc is started as
# an unprivileged user).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-bench-program"
source "$root/bench/other_players.sh"
install_other_players
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zelvotune >/dev/null
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$root/scripts/with-sound-server.sh" \
  python3 "$here/compare.py" "$build/src/zelvotune" "${1:-90}"
