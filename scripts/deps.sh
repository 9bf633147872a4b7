#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing halvo need.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libavformat-dev libavcodec-dev libavdevice-dev libavfilter-dev libavutil-dev libswscale-dev ffmpeg
  libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libexpected-dev
  libprotobuf-dev protobuf-compiler
  curl libcurl4-openssl-dev libssl-dev libnats-dev nats-server libcpp-httplib-dev
  libturbojpeg0-dev libpng-dev uuid-dev
  libsdl2-dev libsdl2-ttf-dev fonts-dejavu-core
  prometheus-cpp-dev prometheus
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-venv python3-pytest
  xvfb xdotool chromium chromium-driver python3-selenium
  lintian file dpkg-dev fakeroot iproute2 openssl systemd libsystemd-dev
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  gir1.2-gst-rtsp-server-1.0 python3-gi gstreamer1.0-rtsp gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
