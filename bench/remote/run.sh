#!/usr/bin/env bash
# Builds and runs the remote-control load run (20 s per phase unless given).
# Usage: bench/remote/run.sh [seconds] [clients]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../../build-bench-remote"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" remote_load >/dev/null
exec xvfb-run -a "$build/remote_load" "$@"
