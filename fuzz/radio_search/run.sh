#!/usr/bin/env bash
# Builds and runs the directory module's fuzz target (playlist parser and the
# reply scanners) with clang's libFuzzer.
# Usage: fuzz/radio_search/run.sh [seconds, default 60]
# Needs clang (apt-get install clang); not part of CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
out=$(mktemp -d /tmp/zelvo-fuzz.XXXXXX)
src="$root/src"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$src" \
  "$here/playlist_fuzz.cpp" \
  "$src/radio_search/playlist.cpp" "$src/radio_search/scan.cpp" "$src/radio_search/m3u_repository.cpp" \
  "$src/radio_search/radio_browser_tunein.cpp" "$src/radio_search/iheart.cpp" "$src/radio_search/json_fields.cpp" \
  "$src/radio_search/search.cpp" "$src/platform/http_client.cpp" "$src/platform/request_hop.cpp" \
  "$src/platform/host_lookup.cpp" "$src/platform/system_lookup.cpp" "$src/platform/kept_answers.cpp" "$src/core/text.cpp" "$src/core/logging.cpp" \
  -lcurl -licuuc -lpthread -o "$out/playlist_fuzz"
mkdir -p "$out/corpus"
printf '[playlist]\nNumberOfEntries=1\nFile1=http://a/1\n' >"$out/corpus/pls"
printf '#EXTM3U\n#EXTINF:-1 group-title="Jazz",Smooth - 128 kbit/s\nhttp://s/1\n' >"$out/corpus/m3u"
printf '<opml><outline type="audio" text="A &amp; B" URL="http://a" bitrate="64"/></opml>' >"$out/corpus/opml"
"$out/playlist_fuzz" -max_total_time="$seconds" -max_len=16384 "$out/corpus"
echo "fuzzing finished without a crash; work folder $out"
