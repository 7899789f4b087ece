#!/usr/bin/env bash
# Runs a command with a private PulseAudio server that has two null sinks, so
# sound tests have real output devices without sound hardware:
#   zelvo_null_a  (described as "Zelvo Null A", the default sink)
#   zelvo_null_b  (described as "Zelvo Null B")
# Each sink's monitor source ("<sink>.monitor") records what is played to it.
# The server lives in a temporary folder of its own and works for root too
# (CI containers); it is stopped, by its own process id, when the command
# ends. The command's exit status is passed on. When the server cannot start,
# the command still runs (sound tests then skip with a message) and
# ZELVO_SOUND_SERVER is left unset.
set -uo pipefail
runtime=$(mktemp -d /tmp/zelvo-pulse.XXXXXX)
mkdir -p "$runtime/pulse" "$runtime/home" "$runtime/config"
export XDG_RUNTIME_DIR="$runtime"
export PULSE_RUNTIME_PATH="$runtime/pulse"
export PULSE_STATE_PATH="$runtime/pulse"
# No cookie files or autospawn from the user's own configuration.
export PULSE_COOKIE="$runtime/pulse/cookie"
printf 'autospawn = no\n' >"$runtime/config/client.conf"
export PULSE_CLIENTCONFIG="$runtime/config/client.conf"

HOME="$runtime/home" pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit --system=false \
  --use-pid-file=yes -n \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$runtime/pulse/native" \
  --load="module-null-sink sink_name=zelvo_null_a sink_properties=device.description=Zelvo_Null_A" \
  --load="module-null-sink sink_name=zelvo_null_b sink_properties=device.description=Zelvo_Null_B" \
  --log-target=file:"$runtime/pulse.log" >/dev/null 2>&1
export PULSE_SERVER="unix:$runtime/pulse/native"
ready=0
for _ in $(seq 100); do
  if pactl info >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.1
done
if [ "$ready" = 1 ]; then
  pactl set-default-sink zelvo_null_a >/dev/null 2>&1 || true
  export ZELVO_SOUND_SERVER="$PULSE_SERVER"
else
  echo "warning: PulseAudio did not start; sound tests will be skipped (log: $runtime/pulse.log)" >&2
  cat "$runtime/pulse.log" >&2 2>/dev/null || true
fi

# A private speech-dispatcher on the default socket, so that nothing under
# test autospawns one (a spawned daemon would hold the test's output pipes).
# Its output module writes each spoken text as a line to $ZELVO_SPOKEN_LOG.
spd_pid=""
if [ "$ready" = 1 ] && command -v speech-dispatcher >/dev/null 2>&1; then
  mkdir -p "$runtime/speechd/modules" "$runtime/speech-dispatcher"
  export ZELVO_SPOKEN_LOG="$runtime/spoken.txt"
  : >"$ZELVO_SPOKEN_LOG"
  printf 'AddModule "filewriter" "sd_generic" "filewriter.conf"\nDefaultModule filewriter\nDefaultLanguage "en"\n' \
    >"$runtime/speechd/speechd.conf"
  cat >"$runtime/speechd/modules/filewriter.conf" <<CONF
GenericExecuteSynth "printf '%s\\\\n' \\'\$DATA\\' >> $ZELVO_SPOKEN_LOG"
AddVoice "en" "MALE1" "test"
GenericLanguage "en" "english" "utf-8"
CONF
  speech-dispatcher -s -C "$runtime/speechd" -S "$runtime/speech-dispatcher/speechd.sock" -c unix_socket \
    -t 0 -L "$runtime" </dev/null >/dev/null 2>&1 &
  spd_pid=$!
  export SPEECHD_ADDRESS="unix_socket:$runtime/speech-dispatcher/speechd.sock"
  for _ in $(seq 50); do [ -S "$runtime/speech-dispatcher/speechd.sock" ] && break; sleep 0.1; done
fi

"$@"
status=$?

if [ -n "$spd_pid" ]; then kill -TERM "$spd_pid" 2>/dev/null || true; wait "$spd_pid" 2>/dev/null || true; fi

pid=$(cat "$runtime/pulse/pid" 2>/dev/null || true)
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
fi
rm -rf "$runtime"
exit $status
