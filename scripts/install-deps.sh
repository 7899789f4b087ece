#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config git ca-certificates \
  libwxgtk3.2-dev libgtk-3-dev \
  libcurl4-openssl-dev \
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev \
  libpulse-dev libsndfile1-dev libicu-dev nlohmann-json3-dev libboost-dev \
  libspeechd-dev libespeak-ng-dev espeak-ng-data speech-dispatcher \
  libx11-dev libxtst-dev \
  libgtest-dev libgmock-dev googletest \
  xvfb xauth x11-utils xdotool \
  dbus-daemon at-spi2-core libatspi2.0-dev \
  pulseaudio pulseaudio-utils \
  ffmpeg \
  chromium
# The web-page tests drive Chromium through playwright-core, which needs Node.js.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
