#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tolvo need.
# Idempotent, and quick when everything is already present.
#
#   scripts/install-deps.sh [fuzz] [package] [windows]
#     fuzz     adds clang 14 and libFuzzer (scripts/fuzz.sh)
#     package  adds what the Debian package is made and checked with (scripts/package.sh,
#              scripts/package-test.sh; part of scripts/test.sh --full)
#     windows  adds the MinGW-w64 cross compiler and Wine of the Windows stage
#              (scripts/windows-build.sh; part of scripts/test.sh --full)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  qt6-base-dev qt6-connectivity-dev qt6-serialport-dev qt6-qpa-plugins
  libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev qtkeychain-qt6-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev
  gnome-keyring dbus dbus-x11 libsecret-1-dev libsecret-tools
  openssh-client openssh-server python3 strace
  python3-dbus python3-gi  # the fake BlueZ of the Bluetooth LE tests
  xvfb trayer xdotool x11-utils imagemagick fonts-dejavu-core
)

# Coverage-guided fuzzing only: the clang 14 compiler and its libFuzzer / sanitizer runtimes.
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

# The Debian package: dpkg-shlibdeps (dpkg-dev) and file(1) for CPack's dependency scan, and lintian.
PACKAGE_PACKAGES=(dpkg-dev file lintian)

# The Windows build and its run under Wine: MinGW-w64's g++ with the POSIX thread model
# (std::thread, std::mutex), GoogleTest's sources to build for Windows, Wine 64-bit.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix googletest wine wine64)

for group in "$@"; do
  case "$group" in
    fuzz) PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
    package) PACKAGES+=("${PACKAGE_PACKAGES[@]}") ;;
    windows) PACKAGES+=("${WINDOWS_PACKAGES[@]}") ;;
    *) echo "install-deps.sh: unknown package group '$group'" >&2; exit 2 ;;
  esac
done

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
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
