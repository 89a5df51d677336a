#!/bin/sh
# Waits until a name has an owner on the session bus, for a service just started in the
# background; gives up after 30 s or as soon as the service's process is gone.
#
#   tests/support/wait_for_bus_name.sh NAME PID WHAT
#
# Exit status 1 (the service's process killed, a line naming WHAT on standard error) when the
# name never came.
set -eu
name=$1 pid=$2 what=$3
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$name" 2>/dev/null | grep -q "boolean true"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "$what did not come up" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
