#!/usr/bin/env bash
# The agent's main job, end to end on this machine: a local network server
# (vorn-testserver), a private Docker Engine with a registry on loopback
# (scripts/engine-up.sh) and `vorn-desktop --headless -v` running one job: pull the test
# image from the registry, create a container, start it with a few lines on "#stdin",
# copy a file out of it, remove it. The job's "#stdout" and "#stderr" and each command's
# result are printed as they arrive; then the agent is stopped and the server shows the
# node Offline.
#
# Everything lives in one folder under /tmp (a temporary HOME with the credentials file,
# the engine, the logs) and is removed at the end; every process started here is stopped
# by its PID. Nothing leaves the machine: the server and the registry listen on 127.0.0.1.
#
# Usage (as root, on Debian 12): scripts/demo.sh
#   VORN_DEMO_KEEP=1   keep the folder with the logs (the engine is purged all the same)
#   VORN_DEMO_BUILD=…  the build folder (default build/gcc, shared with scripts/test.sh)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { printf '\n==> [%3ss] %s\n' "$SECONDS" "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "must run as root (it installs packages and starts a Docker Engine)"

# ---------------------------------------------------------------- packages and build
say "Installing packages (scripts/install-deps.sh) and building"
"$root/scripts/install-deps.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
build=${VORN_DEMO_BUILD:-$root/build/gcc}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVORN_WERROR=ON >/dev/null
cmake --build "$build" --target vorn-desktop vorn-testserver -j "$(nproc)" | tail -1
agent_exe=$build/app/vorn-desktop/vorn-desktop
server_exe=$build/tests/support/testserver/vorn-testserver
[ -x "$agent_exe" ] || die "no agent at $agent_exe"
[ -x "$server_exe" ] || die "no server at $server_exe"

# ---------------------------------------------------------------- clean-up
work=$(mktemp -d /tmp/vorn-demo.XXXXXX)
agent_pid="" server_pid="" stream_pids=()
stop_pid() {   # pid name: TERM, up to 10 s, then KILL
  local pid=$1 name=$2
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  echo "demo: $name ($pid) did not stop within 10 s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}
finish() {
  local status=$?
  set +e
  local p
  for p in "${stream_pids[@]}"; do stop_pid "$p" "stream reader"; done
  stop_pid "$agent_pid" "vorn-desktop"
  stop_pid "$server_pid" "vorn-testserver"
  [ -d "$work/engine" ] && ENGINE_DIR=$work/engine "$root/scripts/engine-down.sh" --purge >/dev/null
  if [ "${VORN_DEMO_KEEP:-0}" = 1 ] || [ $status != 0 ]; then
    echo "demo: logs kept in $work (agent.log, server.log, server-requests.log, home/)"
  else
    rm -rf "$work"
  fi
  exit $status
}
trap finish EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- peers
# The registry takes REGISTRY_* variables as settings of its own: left over from an
# engine.env sourced by hand, they would break its start.
for v in $(compgen -e | grep '^REGISTRY_' || true); do unset "$v"; done
say "Starting the Docker Engine and its loopback registries (scripts/engine-up.sh)"
ENGINE_DIR=$work/engine "$root/scripts/engine-up.sh" > "$work/engine-up.log" 2>&1 \
  || { cat "$work/engine-up.log" >&2; die "the engine did not come up"; }
set -a
# shellcheck disable=SC1091
source "$work/engine/engine.env"
set +a
echo "engine $ENGINE_VERSION on $DOCKER_HOST; job image $PULL_IMAGE_OPEN (only in the registry)"

say "Starting the local network server (vorn-testserver)"
"$server_exe" --port-file "$work/port" --log "$work/server-requests.log" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { cat "$work/server.log" >&2; die "the server did not start"; }
origin=http://127.0.0.1:$(cat "$work/port")
base=$origin/api/v0
cat "$work/server.log"

# ---------------------------------------------------------------- the agent
say "Starting vorn-desktop --headless -v with a temporary HOME"
home=$work/home
config_dir="$home/.config/Vorn Compute/config"
mkdir -p "$config_dir"
# The server accepts any sign-in; these are the credentials file's form.
printf 'email: demo@example.com\npassword: demo-password\n' > "$config_dir/credentials.yml"
chmod 600 "$config_dir/credentials.yml"
# No session bus: the password stays in the file instead of reaching a keyring of the
# machine's user (the agent says so in a WARN line).
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" \
    XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    VORN_COMPUTE_SERVER_ADDRESS="$base" DOCKER_HOST="$DOCKER_HOST" \
  "$agent_exe" --headless -v > >(tee "$work/agent.log" | sed -u 's/^/  [agent] /') 2>&1 &
agent_pid=$!
echo "agent pid $agent_pid, server $base"

control() { curl -sS --max-time 10 "$@"; }
wait_for() {   # seconds description command...: until the command succeeds
  local seconds=$1 what=$2; shift 2
  for _ in $(seq 1 $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$agent_pid" 2>/dev/null || die "the agent ended while waiting for $what"
    sleep 0.1
  done
  die "no $what within $seconds s"
}
node_ready() { control "$origin/control/status" | grep -q '"Ready":null'; }
wait_for 60 "Ready status from the node" node_ready
echo "the node signed in, registered, reported its capabilities and is Ready"

# ---------------------------------------------------------------- the job
# Prints a bucket key's content as it arrives, each line marked with the key, until the
# key's end mark (a reader of its own, stopped by its PID at the end at the latest).
show_key() {   # bucket key
  local bucket=$1 key=$2 escaped fifo
  escaped=${key//#/%23}
  fifo=$work/stream-$bucket-${key//[^a-z]/}
  mkfifo "$fifo"
  sed -u -e 's/\r/\n/g' -e "s/\n/&    $key | /g" -e "s/^/    $key | /" < "$fifo" &
  # An empty piece makes the key exist, so that the stream waits for the node's pieces.
  control -X PUT --data-binary '' "$base/buckets/$bucket/$escaped" >/dev/null
  curl -sSN --max-time 300 "$base/buckets/$bucket/$escaped" > "$fifo" &
  stream_pids+=($!)
}
wait_streams() {
  local p
  for p in "${stream_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  stream_pids=()
}
# Queues one command for the bucket and waits for its result (each command of the job has
# a bucket of its own here, so that each one's output shows by itself).
run_command() {   # bucket description json
  local bucket=$1 what=$2 json=$3 id result
  say "$what"
  id=$(control -X POST --data-binary "$json" "$origin/control/commands/$bucket")
  result_of() { control -f "$origin/control/results/$id"; }
  wait_for 180 "result of command $id" result_of
  wait_streams
  result=$(result_of)
  echo "  result of command $id: $result"
  case $result in *'"Err"'*) die "command $id failed";; esac
  last_result=$result
}
docker_command() { printf '{"Docker":{"version":"V027",%s}}' "$1"; }

show_key 1 "#stdout"
show_key 1 "#stderr"
run_command 1 "PullImage $PULL_IMAGE_OPEN (a real download from the loopback registry)" \
  "$(docker_command "\"type\":\"PullImage\",\"image\":\"$PULL_IMAGE_OPEN\",\"registry_auth\":null")"

# The container numbers the lines of its standard input, reports on standard error, and
# leaves a result file for the copy.
script='echo "container for node $VORN_NODE_NAME: $GREETING"; n=0; while read -r line; do n=$((n+1)); echo "line $n: $line"; echo "$line" >> /tmp/lines.txt; sleep 0.2; done; echo "read $n lines" >&2; { echo "lines received: $n"; cat /tmp/lines.txt; } > /tmp/result.txt'
script_json=${script//\\/\\\\}
script_json=${script_json//\"/\\\"}
run_command 2 "CreateContainer from $PULL_IMAGE_OPEN" "$(docker_command "\"type\":\"CreateContainer\",\
\"image\":\"$PULL_IMAGE_OPEN\",\"runtime\":\"runc\",\"user\":null,\"ports\":[],\
\"env\":[[\"GREETING\",\"hello from the job\"]],\"open_stdin\":true,\"stdin_once\":true,\
\"attach_stdin\":true,\"attach_stdout\":true,\"attach_stderr\":true,\"tty\":false,\
\"command\":[\"sh\",\"-c\",\"$script_json\"],\
\"host_config\":{\"network_mode\":\"none\",\"privileged\":false},\"name\":null,\"rm\":false")"
container=$(printf '%s' "$last_result" | sed -n 's/.*"container_id":"\([0-9a-f]*\)".*/\1/p')
[ -n "$container" ] || die "no container id in the result"

say "Writing three lines to \"#stdin\" of bucket 3"
printf 'first line\nsecond line\nthird line\n' | control -X PUT --data-binary @- "$base/buckets/3/%23stdin"
control -X PUT "$base/buckets/3/%23stdin/eof"
printf '%s\n' "first line" "second line" "third line" | sed 's/^/    #stdin | /'
show_key 3 "#stdout"
show_key 3 "#stderr"
run_command 3 "StartContainer ${container:0:12} (attached: stdin, stdout, stderr)" \
  "$(docker_command "\"type\":\"StartContainer\",\"container\":\"$container\",\"detach\":false")"

show_key 4 "result.txt"
run_command 4 "CopyFromContainer /tmp/result.txt -> bucket 4, key result.txt" \
  "$(docker_command "\"type\":\"CopyFromContainer\",\"container\":\"$container\",\
\"bucket_id\":4,\"remote_key\":\"result.txt\",\"local_path\":\"/tmp/result.txt\"")"

run_command 5 "RemoveContainer ${container:0:12}" \
  "$(docker_command "\"type\":\"RemoveContainer\",\"container\":\"$container\",\"force\":false")"

say "Heartbeats the server received while the commands ran (command count)"
control "$origin/control/heartbeats" | sed 's/^/  /'

# ---------------------------------------------------------------- stop
say "Stopping the agent (SIGTERM)"
kill -TERM "$agent_pid"
for _ in $(seq 1 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$agent_pid" 2>/dev/null && die "the agent did not stop within 10 s"
wait "$agent_pid" && agent_status=0 || agent_status=$?
agent_pid=""
echo "the agent ended with status $agent_status; statuses the server received:"
control "$origin/control/status" | sed 's/^/  /'
left=$(curl -sS --unix-socket "$ENGINE_SOCKET" \
  "http://d/v1.41/containers/json?all=1&filters=%7B%22label%22%3A%5B%22vorncompute%22%5D%7D")
[ "$left" = "[]" ] && echo "no job container is left in the engine" \
  || echo "containers left in the engine: $left"
say "Done: the job ran end to end"
