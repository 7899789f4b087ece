#!/usr/bin/env bash
# The whole player (Release) on a network whose name server never answers
# some names and answers others at once or after a second, clicked through
# dead stations with its remote control (bench/program/lookups.py): how soon
# a station whose name answers plays after them, the program's threads, a
# live HLS station on the slow name, the remote control's answers while the
# window opens dead stations, and the queries of a dead stream, .pls link
# and .m3u8 link each left to fail.
# Usage: bench/program/lookups.sh [sources]
# `sources`: another checkout of the player to build it from, for the
# figures from before a change (its build goes to build-bench-lookups-<name>).
# Runs as root: the benchmark gets a network and a resolver configuration of
# its own (unshare), where its name server listens on 127.0.0.1:53.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sources=$(cd "${1:-$root}" && pwd)
source "$root/bench/checkout_build.sh"
build=$(checkout_build lookups "$sources" "$sources" zelvotune)
resolver=$(mktemp)
trap 'rm -f "$resolver"' EXIT
printf 'nameserver 127.0.0.1\n' >"$resolver"
unshare --net --mount bash -c '
  ip link set lo up
  mount --bind "$1" /etc/resolv.conf
  xvfb-run -a -s "-screen 0 1280x1024x24" "$2/scripts/with-sound-server.sh" python3 "$3/lookups.py" "$4"
' lookups "$resolver" "$root" "$here" "$build/src/zelvotune"
