#!/usr/bin/env bash
# Builds and runs the fuzz targets of the window's file readers (M3U import
# and key map) with clang's libFuzzer.
# Usage: fuzz/gui/run.sh [seconds per target, default 60]
# Needs clang and libclang-rt-14-dev (apt-get install clang libclang-rt-14-dev); not part of CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
out=$(mktemp -d /tmp/zelvo-fuzz.XXXXXX)
src="$root/src"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$src")

clang++ "${flags[@]}" "$here/m3u_import_fuzz.cpp" "$src/gui/m3u_import.cpp" "$src/gui/white_space.cpp" "$src/core/text.cpp" \
  -o "$out/m3u_import_fuzz"
mkdir -p "$out/m3u"
printf '#EXTM3U\n#EXTINF:-1,Jazz, Blues and More\r\nhttp://a/jazz\n\thttp://b/\n#EXTINF:-1,\nhttp://c/x \r' \
  >"$out/m3u/seed"
printf '\xef\xbb\xbf#EXTINF:0,\xc2\xa0Caf\xe9\xe2\x80\xa8\nhttp://d/\xff\n' >"$out/m3u/seed2"
"$out/m3u_import_fuzz" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$out/" "$out/m3u"

# The key-string check lives in the X11 kit's source (no display is opened).
# That source uses C++20 that clang 14 lacks (structured bindings captured by
# lambdas), so it is built with g++, without instrumentation, and linked in.
read -r -a gtk_cflags <<<"$(pkg-config --cflags gtk+-3.0 x11)"
read -r -a gtk_libs <<<"$(pkg-config --libs gtk+-3.0 x11)"
g++ -std=c++20 -g -O1 -I"$src" "${gtk_cflags[@]}" -c "$src/platform/hotkey_kit.cpp" -o "$out/hotkey_kit.o"
clang++ "${flags[@]}" "$here/keymap_fuzz.cpp" "$src/gui/keymap.cpp" "$src/core/logging.cpp" "$src/core/text.cpp" \
  "$out/hotkey_kit.o" "${gtk_libs[@]}" -lpthread -o "$out/keymap_fuzz"
mkdir -p "$out/keymap"
printf 'control+alt+p::stop\r\n  control+f5::next_station::x\ncontrol+f6 ::on_stop\nshift+win+F12::Play\n\nbroken line\n' \
  >"$out/keymap/seed"
printf 'alt+[::record\r\rcontrol+\xff::toggle_window\n' >"$out/keymap/seed2"
"$out/keymap_fuzz" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$out/" "$out/keymap"
echo "fuzzing finished without a crash; work folder $out"
