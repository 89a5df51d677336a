#!/usr/bin/env bash
# Installs the Debian packages that Tolvo needs. Idempotent, and quick when everything is already
# present.
#
#   scripts/install-deps.sh [test] [fuzz] [package] [windows]
#     (none)   what building and running tolvo-daemon need (scripts/run.sh): the compiler, the
#              libraries, their Qt plugins, the CA certificates of its HTTPS requests, the ssh
#              client for remote hosts — nothing that opens a port or changes the desktop
#     test     adds what the tests need (scripts/test.sh): GoogleTest, a loopback HTTP server
#              library, an SSH server, Xvfb with a tray host and window tools, a keyring, D-Bus
#              buses of their own, Python for the fake BlueZ and the script tests, strace
#     fuzz     adds clang 14 and libFuzzer (scripts/fuzz.sh)
#     package  adds what the Debian package is made and checked with (scripts/package.sh,
#              scripts/package-test.sh; part of scripts/test.sh --full)
#     windows  adds the MinGW-w64 cross compiler and Wine of the Windows stage
#              (scripts/windows-build.sh; part of scripts/test.sh --full)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-connectivity-dev qt6-serialport-dev qtkeychain-qt6-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev libsecret-1-dev
  # At run time: Qt's platform plugins (the window and the tray), the certificates libcurl
  # checks its HTTPS peers against (only recommended by libcurl), ssh for remote hosts.
  qt6-qpa-plugins ca-certificates openssh-client
)

# The tests. openssh-server is started by Debian at install (it listens on port 22), so it never
# belongs on a machine that only runs the daemon; nor do the desktop tools below.
TEST_PACKAGES=(
  git libgtest-dev libgmock-dev libcpp-httplib-dev
  openssh-server python3 strace
  gnome-keyring dbus dbus-x11 libsecret-tools  # a private keyring on a private session bus
  python3-dbus python3-gi                      # the fake BlueZ of the Bluetooth LE tests
  python3-dbusmock                             # the fake notification service of the notices test
  xvfb trayer xdotool x11-utils imagemagick fonts-dejavu-core  # the window on Xvfb
  clang-14  # compiles our sources as no GNU compiler would (tests/compiler_guards)
)

# Coverage-guided fuzzing only: the clang 14 compiler and its libFuzzer / sanitizer runtimes.
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

# The Debian package: dpkg-shlibdeps (dpkg-dev) and file(1) for CPack's dependency scan, and lintian.
PACKAGE_PACKAGES=(dpkg-dev file lintian)

# The Windows build and its run under Wine: MinGW-w64's g++ with the POSIX thread model
# (std::thread, std::mutex), GoogleTest's sources to build for Windows, Wine 64-bit; NSIS for the
# installer and zip for the portable archive.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix googletest wine wine64 nsis zip)

for group in "$@"; do
  case "$group" in
    test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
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

# On a desktop another package manager may be at work (unattended upgrades, PackageKit, a
# terminal of the user's): apt-get refuses at once while it holds its locks. Try again every few
# seconds, up to TOLVO_APT_LOCK_WAIT seconds (default 300), saying once what is awaited.
LOCK_WAIT="${TOLVO_APT_LOCK_WAIT:-300}"
apt_get() {
  local err rc waited=0
  err="$(mktemp)"
  while true; do
    rc=0
    # Untranslated messages, so that a lock held by another program can be told apart.
    $SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$err" || rc=$?
    if [ $rc -ne 0 ] && grep -q "Could not get lock" "$err" && [ "$waited" -lt "$LOCK_WAIT" ]; then
      if [ "$waited" -eq 0 ]; then
        echo "install-deps.sh: another package manager is running; waiting for it to finish" \
          "(up to $LOCK_WAIT s)…" >&2
      fi
      sleep 2
      waited=$((waited + 2))
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return $rc
  done
}

echo "Installing: ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
