# Sourced by the benchmark scripts: installs from Debian the players that our
# figures are compared with (mpg123, ffplay from ffmpeg, mpv, and VLC's cvlc
# with its basic plugins: HTTP, MP3 and PulseAudio output) when missing.
install_other_players() {
  local missing=()
  command -v mpg123 >/dev/null || missing+=(mpg123)
  command -v mpv >/dev/null || missing+=(mpv)
  command -v ffplay >/dev/null || missing+=(ffmpeg)
  command -v cvlc >/dev/null || missing+=(vlc-bin vlc-plugin-base)
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}
