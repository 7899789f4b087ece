#!/usr/bin/env bash
# Builds and runs the audio layer's fuzz targets with clang's libFuzzer.
# Usage: fuzz/audio/run.sh [seconds per target, default 60]
# Needs clang (apt-get install clang); not part of CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
out=$(mktemp -d /tmp/zelvo-fuzz.XXXXXX)
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" \
  "$here/icy_splitter_fuzz.cpp" "$root/src/audio/icy.cpp" -o "$out/icy_splitter_fuzz"
mkdir -p "$out/corpus"
printf '\x00\x04\x00\x02abcd\x01StreamTitle=x\x00\x00\x00efgh' >"$out/corpus/seed"
"$out/icy_splitter_fuzz" -max_total_time="$seconds" -max_len=8192 "$out/corpus"
echo "fuzzing finished without a crash; work folder $out"
