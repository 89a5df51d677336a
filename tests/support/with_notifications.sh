#!/bin/sh
# Runs a command on a private D-Bus session bus whose desktop notification service
# (org.freedesktop.Notifications) is python-dbusmock's notification_daemon template, or, with
# --no-service, a bus without one. HOME and the XDG folders point into a temporary folder, so
# the user's own settings, state and desktop are never reached.
#
#   tests/support/with_notifications.sh [--no-service] PROGRAM [ARGS…]
#
# The command sees TOLVO_FAKE_NOTIFICATIONS_LOG, the fake's log of the calls it took, one line
# each ("<time> Notify "Tolvo" 0 "" "<summary>" "<body>" [] {…} -1"); with --no-service the file
# stays empty; and TOLVO_NOTIFICATIONS_BUS, the private bus's address, for a program it starts
# under a test main that hides the bus from the test itself. The fake is stopped by process id
# when the command ends; the bus ends with it.
set -eu

service=yes
if [ "${1:-}" = "--no-service" ]; then
  service=no
  shift
fi
python=/usr/bin/python3  # the Debian interpreter: it has the dbusmock module
for tool in dbus-run-session dbus-send "$python"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_notifications.sh: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
if ! "$python" -c 'import dbusmock' 2>/dev/null; then
  echo "with_notifications.sh: $python lacks dbusmock (scripts/install-deps.sh installs python3-dbusmock)" >&2
  exit 1
fi

TOLVO_SUPPORT_DIR=$(cd "$(dirname "$0")" && pwd)
export TOLVO_SUPPORT_DIR
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-notify-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/config" "$tmp/state" "$tmp/run"
chmod 700 "$tmp/run"
: >"$tmp/notifications.log"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_STATE_HOME="$tmp/state" \
  XDG_RUNTIME_DIR="$tmp/run" TOLVO_FAKE_NOTIFICATIONS_LOG="$tmp/notifications.log" \
  TOLVO_FAKE_NOTIFICATIONS="$service" PYTHON="$python"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

status=0
dbus-run-session -- sh -c '
  fake=""
  if [ "$TOLVO_FAKE_NOTIFICATIONS" = yes ]; then
    "$PYTHON" -m dbusmock --session -t notification_daemon -l "$TOLVO_FAKE_NOTIFICATIONS_LOG" \
      </dev/null >/dev/null 2>&1 &
    fake=$!
    "$TOLVO_SUPPORT_DIR/wait_for_bus_name.sh" org.freedesktop.Notifications "$fake" \
      "with_notifications.sh: the fake notification service" || exit 1
  fi
  export TOLVO_NOTIFICATIONS_BUS="$DBUS_SESSION_BUS_ADDRESS"
  status=0
  "$@" || status=$?
  if [ -n "$fake" ]; then
    kill "$fake" 2>/dev/null
    wait "$fake" 2>/dev/null
  fi
  exit $status
' with_notifications "$@" || status=$?
exit $status
