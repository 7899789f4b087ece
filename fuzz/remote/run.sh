#!/usr/bin/env bash
# Builds and runs the remote control's fuzz target (a request's bytes to the
# reply, without the network) with clang's libFuzzer.
# Usage: fuzz/remote/run.sh [seconds, default 60]
# Needs clang (apt-get install clang); not part of CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz-remote"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" request_fuzz >/dev/null
out=$(mktemp -d /tmp/zelvo-fuzz.XXXXXX)
mkdir -p "$out/corpus"
printf '\001GET /status HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n' >"$out/corpus/status"
printf '\000GET / HTTP/1.0\r\n\r\n' >"$out/corpus/page"
printf '\001POST /eq/bass/-7 HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://localhost:8080\r\n\r\n' \
  >"$out/corpus/eq"
printf '\000POST /volume/down HTTP/1.1\r\nHost: [::1]:8080\r\nContent-Length: 3\r\n\r\nabc' >"$out/corpus/volume"
printf '\001POST /play/0 HTTP/1.1\r\nHost: 10.0.0.2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n' \
  >"$out/corpus/play"
printf '\001POST /device/+01 HTTP/1.0\r\n\r\n' >"$out/corpus/device"
printf '\000OPTIONS /stations HTTP/1.1\r\nHost: evil.example\r\n\r\n' >"$out/corpus/options"
cat >"$out/dictionary" <<'WORDS'
"GET"
"POST"
"HEAD"
" HTTP/1.1\x0d\x0a"
" HTTP/1.0\x0d\x0a"
"\x0d\x0a"
"Host: "
"Origin: http://"
"Content-Length: "
"Transfer-Encoding: chunked"
"localhost"
".local"
"[::1]"
"127.0.0.1"
":8080"
"/status"
"/stations"
"/volume"
"/devices"
"/eq"
"/stop"
"/next"
"/previous"
"/volume/up"
"/volume/down"
"/play/"
"/device/"
"/eq/bass/"
"/eq/mids/"
"/eq/treble/"
"/index.html"
WORDS
# No sound server: a device switch fails at once instead of reaching one.
PULSE_SERVER=unix:/nonexistent "$build/request_fuzz" -max_total_time="$seconds" -max_len=4096 \
  -dict="$out/dictionary" -artifact_prefix="$out/" "$out/corpus"
echo "fuzzing finished without a crash; work folder $out"
