# Sourced by scripts/test.sh: starts and stops the real peers that labelled tests need.
# Each peer records what it started so that peers_stop can end it by PID.

peers_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
peers_started=()
engine_dir=""

# The Docker Engine and its registries, for the tests labelled `engine` or `e2e`. Each run gets a
# folder of its own under /tmp (the engine's socket path must stay short) and registry
# ports the kernel picks, so a session and its CI never share an engine.
engine_peer_start() {   # build directory
  local build=$1
  # Listed into a variable first: with pipefail, `grep -q` leaving a long listing early
  # would make ctest's SIGPIPE read as "no such tests".
  local listed
  listed=$(ctest --test-dir "$build" -N -L 'engine|e2e' 2>/dev/null || true)
  if ! grep -q '^ *Test *#' <<<"$listed"; then
    return 0
  fi
  engine_dir=$(mktemp -d /tmp/vorn-engine.XXXXXX)
  echo "$engine_dir" > "$build/engine-dir"
  peers_started+=(engine_peer_stop)
  if ! ENGINE_DIR=$engine_dir "$peers_root/scripts/engine-up.sh"; then
    echo "peers: the Docker Engine did not come up; see $engine_dir/*.log" >&2
    return 1
  fi
  set -a
  # shellcheck disable=SC1091
  source "$engine_dir/engine.env"
  set +a
}

engine_peer_stop() {
  [ -n "$engine_dir" ] || return 0
  ENGINE_DIR=$engine_dir "$peers_root/scripts/engine-down.sh" --purge
  engine_dir=""
}

peers_start() {   # build directory
  engine_peer_start "$1"
}

peers_stop() {
  local p
  for p in "${peers_started[@]}"; do
    "$p" || true
  done
  peers_started=()
}
