#!/usr/bin/env bash
# Plays each hostile HLS station (bench/audio/hls_hostile.py; a plain MP3
# station that opens with an ID3 tag of many keys among them) for a while
# beside a normal live one through our audio layer, and prints the peak
# resident memory of each against the normal one's, its open times and, for
# the ID3 stations, how long stopping them took.
# Usage: bench/audio/hls_hostile.sh [seconds per station, default 30] [sources]
# `sources`: another checkout of the player to build the driver on, for the
# figures from before a change (its build goes to build-bench-hostile-<name>).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sources=$(cd "${2:-$root}" && pwd)
source "$root/bench/checkout_build.sh"
build=$(checkout_build hostile "$sources" "$here" hls_hostile_driver -DZELVO_SOURCE_DIR="$sources")
cd "$here"
exec python3 "$here/hls_hostile.py" "$build/hls_hostile_driver" "${1:-30}"
