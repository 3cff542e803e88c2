#!/usr/bin/env bash
# Installs everything Ombrix needs to build, run and test on Debian 12:
# the Debian packages (compiler, libraries, test tools) and the browser
# assets from npm. Safe to run again: it only adds what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries
  libboost1.81-dev
  libsqlite3-dev libsqlitecpp-dev nlohmann-json3-dev libssl-dev
  libspdlog-dev libfmt-dev
  # moderation: Unicode text, regular expressions, picture decoding and resizing
  libicu-dev libpcre2-dev libturbojpeg0-dev libpng-dev libgif-dev libstb-dev
  # QR code, video length
  libqrencode-dev libavformat-dev libavutil-dev
  # thumbnails: a still frame of a video
  libavcodec-dev libswscale-dev
  # event archives: zlib writes them, libzip reads them (so do web-interface packages)
  zlib1g-dev libzip-dev
  # updates: downloads
  libcurl4-openssl-dev
  # the control window, native message boxes and the desktop launcher
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests
  libgtest-dev libgmock-dev python3 python3-pytest python3-requests
  python3-socketio python3-websocket chromium zbar-tools ffmpeg
  zip unzip
  # desktop windows under a virtual display: Xvfb, input, screenshots
  xvfb python3-xlib python3-pil fonts-noto-color-emoji
  # tests: the order of an upload's system calls; benchmarks: profiles
  strace linux-perf
  # benchmarks: the fuzz targets under libFuzzer (libclang-rt-14-dev on Debian 12)
  clang libclang-rt-dev
  # browser assets
  nodejs npm
)

# nodejs/npm may come from another source than Debian; only ask apt for them when absent
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${APT_PACKAGES[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  APT_PACKAGES=("${filtered[@]}")
fi
. scripts/apt-missing.sh
apt_install_missing "${APT_PACKAGES[@]}"

# Browser assets (Socket.IO client, icon font) come from npm, never from the repository.
if [ -f package.json ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi
fi
