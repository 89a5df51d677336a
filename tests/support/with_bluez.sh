#!/bin/sh
# Runs a command against a fake BlueZ (fake_bluez.py) on a private D-Bus system bus, so that
# QtBluetooth's LE central runs end to end without Bluetooth hardware and never reaches the
# machine's own bus or adapter.
#
#   tests/support/with_bluez.sh PROGRAM [ARGS…]
#
# The command sees DBUS_SYSTEM_BUS_ADDRESS (the private bus), BLUETOOTH_FORCE_DBUS_LE_VERSION
# (QtBluetooth takes its D-Bus LE backend only for a recent enough bluetoothd, and the fake has no
# executable to ask) and TOLVO_FAKE_BLUEZ_EVENTS (the fake's JSON-lines record of calls).
# The bus and the fake are stopped by process id when the command ends, and the fake also stops
# both when this script is killed outright.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3  # the Debian interpreter: it has the dbus and gi modules
for tool in dbus-daemon dbus-send "$python"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_bluez.sh: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
if ! "$python" -c 'import dbus, dbus.mainloop.glib, gi.repository.GLib' 2>/dev/null; then
  echo "with_bluez.sh: $python lacks the dbus or gi module (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-bluez-XXXXXX")
bus_pid=""
fake_pid=""
cleanup() {
  # The fake first, so that it never outlives the bus it serves.
  for pid in $fake_pid $bus_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A bus that lets anyone own any name and call anything: only this test's processes reach it.
cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
EOF

dbus-daemon --config-file="$tmp/bus.conf" --nofork --nopidfile --print-address=3 \
  3>"$tmp/address" </dev/null &
bus_pid=$!
tries=0
until [ -s "$tmp/address" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$bus_pid" 2>/dev/null; then
    echo "with_bluez.sh: dbus-daemon did not come up" >&2
    exit 1
  fi
  sleep 0.1
done
DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$tmp/address")
export DBUS_SYSTEM_BUS_ADDRESS

"$python" "$here/fake_bluez.py" --events "$tmp/events.jsonl" --watch $$ --watch "$bus_pid" \
  </dev/null &
fake_pid=$!
tries=0
until dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.bluez 2>/dev/null | grep -q "boolean true"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$fake_pid" 2>/dev/null; then
    echo "with_bluez.sh: fake_bluez.py did not come up" >&2
    exit 1
  fi
  sleep 0.1
done

export BLUETOOTH_FORCE_DBUS_LE_VERSION=5.66
export TOLVO_FAKE_BLUEZ_EVENTS="$tmp/events.jsonl"
status=0
"$@" || status=$?
exit $status
