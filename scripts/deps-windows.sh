#!/usr/bin/env bash
# Installs the Debian packages that the Windows build and its tests under Wine
# need, when any is missing: the MinGW-w64 cross compiler (posix threads
# flavour: the win32 flavour of GCC 12 has no std::thread), Wine, and dpkg-dev
# for unpacking Debian source packages of the cross dependencies.
set -euo pipefail

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev mingw-w64-tools
  wine wine64
  dpkg-dev libgtest-dev libgmock-dev googletest libfmt-dev nlohmann-json3-dev
)

source "$(dirname "$0")/install-missing.sh"
install_missing "${packages[@]}"
