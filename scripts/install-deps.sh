#!/usr/bin/env bash
# Installs every build, run and test dependency of Quillaby from Debian's
# packages. Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build clang clang-format
  libwxgtk3.2-dev libgtk-3-dev wx3.2-i18n
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libssl-dev
  libsecret-1-dev gnome-keyring libsecret-tools dbus xdg-utils
  libpcre2-dev
  libexiv2-dev
  gettext
  libgtest-dev googletest
  libcpp-httplib-dev
  xvfb xdotool xclip x11-utils imagemagick libx11-dev
  openbox python3-pyatspi at-spi2-core
  zenity
  fonts-noto-cjk
  libimage-exiftool-perl
  wget curl
  desktop-file-utils appstream dpkg-dev man-db
  libclang-rt-14-dev
  libvips-dev libvips-tools libkainjow-mustache-dev
  chromium python3-websocket ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
