#!/usr/bin/env bash
# Builds and runs the settings-store load run.
# Usage: bench/quorvel/run.sh [largest list length, default 480000]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../../build-bench-quorvel"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" store_load >/dev/null
exec "$build/store_load" "$@"
