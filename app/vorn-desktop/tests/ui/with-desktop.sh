#!/usr/bin/env bash
# Runs a test program on a display and a D-Bus session of its own:
#   with-desktop.sh PROGRAM [ARGS...]
# HOME and the XDG folders point into a fresh temporary folder before the session starts;
# Xvfb picks a free display number itself (-displayfd). No desktop is named and the
# accessibility bridge stays off, so GTK asks for nothing that is not there. Xvfb is
# stopped by its PID, the bus by dbus-run-session.
set -euo pipefail

if [ "${1:-}" != "--inside-session" ]; then
  [ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-desktop.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch"/{home,config,data,cache,runtime}
  chmod 700 "$scratch/runtime"
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    XDG_SESSION_DESKTOP DESKTOP_SESSION GNOME_KEYRING_CONTROL
  export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
    XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/runtime NO_AT_BRIDGE=1 GDK_BACKEND=x11
  status=0
  dbus-run-session -- "$0" --inside-session "$@" || status=$?
  exit $status
fi
shift

# Xvfb writes the display number once it accepts clients: read from a pipe, the number is
# the event, and an Xvfb that ends before it closes the pipe.
display_pipe=$HOME/xvfb-display
mkfifo "$display_pipe"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$display_pipe" 2>"$HOME/xvfb.log" &
xvfb=$!
stop_xvfb() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap stop_xvfb EXIT

number=
read -r -t 20 number <"$display_pipe" || true
if [ -z "$number" ]; then
  echo "with-desktop: Xvfb did not start" >&2
  cat "$HOME/xvfb.log" >&2
  exit 1
fi
export DISPLAY=:$number

status=0
"$@" || status=$?
exit $status
