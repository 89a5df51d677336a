#!/bin/sh
# Runs a command against a private GNOME Keyring, unlocked with a test password, on a private
# D-Bus session bus. HOME and the XDG folders point into a temporary folder, so the user's own
# keyring and settings are never reached.
#
#   tests/support/with_keyring.sh PROGRAM [ARGS…]
set -eu

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_keyring.sh: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

TOLVO_SUPPORT_DIR=$(cd "$(dirname "$0")" && pwd)
export TOLVO_SUPPORT_DIR
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-keyring-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
# Nothing may lead to another bus or make the keyring client pick a desktop's own backend.
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION \
  KDE_FULL_SESSION GNOME_KEYRING_CONTROL
# Tells the test program that the keyring it sees is this private one.
export TOLVO_PRIVATE_KEYRING="$tmp"

status=0
dbus-run-session -- sh -c '
  printf test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  "$TOLVO_SUPPORT_DIR/wait_for_bus_name.sh" org.freedesktop.secrets "$keyring" \
    "with_keyring.sh: gnome-keyring-daemon" || exit 1
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
  exit $status
' with_keyring "$@" || status=$?
exit $status
