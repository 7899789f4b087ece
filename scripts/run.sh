#!/usr/bin/env bash
# Installs the packages, builds the player and starts it. Its data folder is
# "data" under the working folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" --target zelvotune
exec "$root/build/src/zelvotune"
