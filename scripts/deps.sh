#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libzstd-dev zstd libbrotli-dev brotli libspdlog-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libegl-dev libayatana-appindicator3-dev libdbusmenu-glib-dev
  libnotify-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-bin dbus-x11 dunst minisign imagemagick x11-utils python3
  clang clang-format clang-tidy libclang-rt-14-dev nodejs
  iproute2 procps psmisc curl openssl
)

source "$(dirname "$0")/install-missing.sh"
install_missing "${packages[@]}"
