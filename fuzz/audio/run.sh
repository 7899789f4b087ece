#!/usr/bin/env bash
# Builds and runs the audio layer's fuzz targets with clang's libFuzzer.
# Usage: fuzz/audio/run.sh [seconds per target, default 60]
# Needs clang and libclang-rt-14-dev (apt-get install clang libclang-rt-14-dev),
# and the ffmpeg command to make audio frames with; not part of CI.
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

# The ID3 filter feeding the real FFmpeg, as the player does (id3_oracle.h).
src="$root/src"
read -r -a av_libs <<<"$(pkg-config --libs libavformat libavcodec libavutil)"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$src" -I"$root/tests/support" \
  "$here/id3_filter_fuzz.cpp" "$root/tests/support/id3_oracle.cpp" "$root/tests/support/id3_tags.cpp" \
  "$root/tests/support/id3_fuzz_station.cpp" \
  "$src/audio/id3_filter.cpp" "$src/audio/tag_header_guard.cpp" "$src/audio/ffmpeg_whitelists.cpp" \
  "$src/audio/hls_io.cpp" "$src/audio/hls_pacer.cpp" "$src/audio/hls_playlist.cpp" "$src/audio/net.cpp" \
  "$src/audio/icy.cpp" "$src/platform/request_hop.cpp" "$src/platform/host_lookup.cpp" \
  "$src/platform/system_lookup.cpp" "$src/platform/kept_answers.cpp" "$src/platform/failed_lookups.cpp" \
  "${av_libs[@]}" -lcurl -lpthread -o "$out/id3_filter_fuzz"
mkdir -p "$out/id3"
printf '\x00\x01\x00\x07\x00\x0c\x00\x00\x0c\x02\x05\x01\x00\x00\x0c' >"$out/id3/plain"
printf '\x01\x01\x10\x00\x07\x00\x00\x08\x86\x00\x00\x08\x02\x01\x00\x00' >"$out/id3/hls"
# ADTS frames, a tag of UTF-16 text in the first probe, more frames; plain and HLS.
printf '\x00\x00\x40\x00\x00\x00\x02\x02\x01\x09\xff\xf2\x00\x00\x03\x17' >"$out/id3/utf16"
printf '\x01\x00\x40\x00\x00\x00\x02\x02\x01\x05\xff\xf2\x00\x00\x03\x17' >"$out/id3/latin1_hls"
# FFmpeg's HLS demuxer leaks a few bytes of its own where an open fails:
# leaks are not looked for.
ASAN_OPTIONS=detect_leaks=0 "$out/id3_filter_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=4096 -detect_leaks=0 \
  -artifact_prefix="$out/" "$out/id3"
echo "fuzzing finished without a crash; work folder $out"
