# Sourced by scripts/test.sh: starts and stops the real peers that labelled tests need.
# Each peer records what it started so that peers_stop can end it by PID.

peers_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# "down-script folder" of every peer started, for peers_stop.
peers_started=()

# peer_start build labels name up-script down-script what: when the build has tests of
# `labels`, brings a peer up with up-script in a folder of its own, /tmp/vorn-<name>.XXXXXX
# (the engine's socket path must stay short; its path is kept in build/<name>-dir), and
# sets peer_dir to it; empty when no test needs the peer. The registries' ports are the
# kernel's choice, so a session and its CI never share an engine.
peer_start() {
  local build=$1 labels=$2 name=$3 up=$4 down=$5 what=$6
  peer_dir=""
  # Listed into a variable first: with pipefail, `grep -q` leaving a long listing early
  # would make ctest's SIGPIPE read as "no such tests".
  local listed
  listed=$(ctest --test-dir "$build" -N -L "$labels" 2>/dev/null || true)
  if ! grep -q '^ *Test *#' <<<"$listed"; then
    return 0
  fi
  peer_dir=$(mktemp -d "/tmp/vorn-$name.XXXXXX")
  echo "$peer_dir" > "$build/$name-dir"
  peers_started+=("$down $peer_dir")
  if ! ENGINE_DIR=$peer_dir "$peers_root/scripts/$up"; then
    echo "peers: $what did not come up; see $peer_dir/*.log" >&2
    return 1
  fi
}

# The Docker Engine and its registries, for the tests labelled `engine` or `e2e`: its
# variables (DOCKER_HOST, TEST_IMAGE, the registries) go into the environment.
engine_peer_start() {   # build directory
  peer_start "$1" 'engine|e2e' engine engine-up.sh engine-down.sh "the Docker Engine" || return 1
  [ -n "$peer_dir" ] || return 0
  set -a
  # shellcheck disable=SC1091
  source "$peer_dir/engine.env"
  set +a
}

# Podman's Docker-compatible service and registries of its own, for the tests labelled
# `podman`; the tests read its variables from the file VORN_PODMAN_ENV names (they run
# beside the Docker Engine's tests, whose variables the environment holds).
podman_peer_start() {   # build directory
  peer_start "$1" podman podman podman-up.sh podman-down.sh Podman || return 1
  [ -n "$peer_dir" ] || return 0
  export VORN_PODMAN_ENV=$peer_dir/engine.env
}

peers_start() {   # build directory
  engine_peer_start "$1" && podman_peer_start "$1"
}

peers_stop() {
  local p
  for p in "${peers_started[@]}"; do
    ENGINE_DIR=${p#* } "$peers_root/scripts/${p%% *}" --purge || true
  done
  peers_started=()
}
