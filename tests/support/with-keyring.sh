#!/usr/bin/env bash
# Runs a test program against a real gnome-keyring in a D-Bus session of its own:
#   with-keyring.sh PROGRAM [ARGS...]
# HOME and the XDG folders point into a fresh temporary folder before the session starts,
# so the user's own keyring is never touched; the keyring is unlocked with a password
# given on standard input. The daemon is stopped by its PID, the bus by dbus-run-session.
set -euo pipefail

if [ "${1:-}" != "--inside-session" ]; then
  [ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-keyring.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch"/{home,config,data,cache,runtime}
  chmod 700 "$scratch/runtime"
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
    XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/runtime
  status=0
  dbus-run-session -- "$0" --inside-session "$@" || status=$?
  exit $status
fi
shift

ready=$HOME/keyring-ready
mkfifo "$ready"
printf '%s' 'vorn-test-keyring' |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$ready" 2>"$HOME/keyring.log" &
daemon=$!
stop_daemon() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
}
trap stop_daemon EXIT

# The daemon closes its standard output once it has set itself up; reading to the end of
# the pipe is the readiness signal.
cat "$ready" >/dev/null
owner=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | tail -n 1)
if [[ $owner != *true* ]]; then
  echo "with-keyring: gnome-keyring did not register the Secret Service" >&2
  cat "$HOME/keyring.log" >&2
  exit 1
fi

status=0
"$@" || status=$?
exit $status
