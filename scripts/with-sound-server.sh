#!/usr/bin/env bash
# Runs a command with a private PulseAudio server that has a null sink, so
# sound tests have a real output device without sound hardware.
set -uo pipefail
runtime=$(mktemp -d /tmp/zelvo-pulse.XXXXXX)
export XDG_RUNTIME_DIR="$runtime"
export PULSE_RUNTIME_PATH="$runtime/pulse"
export HOME_FOR_PULSE="$runtime"
pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit --system=false \
  -n --load="module-native-protocol-unix" --load="module-null-sink sink_name=zelvo_null" \
  --log-target=file:"$runtime/pulse.log" >/dev/null 2>&1 || echo "warning: PulseAudio did not start" >&2
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
"$@"
status=$?
pulseaudio --kill >/dev/null 2>&1 || true
rm -rf "$runtime"
exit $status
