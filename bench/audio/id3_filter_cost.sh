#!/usr/bin/env bash
# Times id3_filter on 1 MiB of 0xff bytes and on 1 MiB of ADTS audio, both
# arriving in 8-byte pieces (bench/audio/id3_filter_cost.cpp).
# Usage: bench/audio/id3_filter_cost.sh [sources]
# `sources`: another checkout of the player to build the driver on, for the
# figures from before a change (its build goes to build-bench-id3-<name>).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sources=$(cd "${1:-$root}" && pwd)
source "$root/bench/checkout_build.sh"
build=$(checkout_build id3 "$sources" "$here" id3_filter_cost -DZELVO_SOURCE_DIR="$sources")
exec "$build/id3_filter_cost"
