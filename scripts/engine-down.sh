#!/usr/bin/env bash
# Stops what engine-up.sh started under ENGINE_DIR, by PID:
#   ENGINE_DIR=... scripts/engine-down.sh           stop registries and dockerd (containers
#                                                   are force-removed first)
#   ENGINE_DIR=... scripts/engine-down.sh --purge   also unmount and delete ENGINE_DIR
# Kills nothing by name: only the PIDs in ENGINE_DIR/*.pid, then any leftover engine
# executable (containerd, shims, runc) whose command line names ENGINE_DIR.
set -uo pipefail

: "${ENGINE_DIR:?set ENGINE_DIR to the engine folder}"
SOCK=$ENGINE_DIR/docker.sock
PURGE=0; [ "${1:-}" = "--purge" ] && PURGE=1
log() { printf '[engine-down] %s\n' "$*"; }

stop_pids() {   # "pid:name"...: TERM all at once, wait up to 10 s, then KILL the rest
  # The processes are no children of this shell (engine-up.sh started them), so `wait`
  # cannot tell of their end: they are looked at every 50 ms.
  local item left=() still
  for item in "$@"; do
    kill -TERM "${item%%:*}" 2>/dev/null && left+=("$item")
  done
  for _ in $(seq 1 200); do
    still=()
    for item in "${left[@]}"; do
      if kill -0 "${item%%:*}" 2>/dev/null; then still+=("$item"); else log "stopped ${item#*:} (${item%%:*})"; fi
    done
    left=("${still[@]}")
    [ ${#left[@]} -eq 0 ] && return 0
    sleep 0.05
  done
  for item in "${left[@]}"; do
    kill -KILL "${item%%:*}" 2>/dev/null; log "killed ${item#*:} (${item%%:*}) after 10 s"
  done
  sleep 0.2
}

[ -d "$ENGINE_DIR" ] || { log "nothing at $ENGINE_DIR"; exit 0; }

# Remove every container first, so that dockerd's shut-down waits on no stop time-outs.
if [ -S "$SOCK" ] && curl -s -o /dev/null --max-time 2 --unix-socket "$SOCK" http://d/_ping; then
  ids=$(curl -s --max-time 5 --unix-socket "$SOCK" "http://d/v1.41/containers/json?all=1" \
        | grep -o '"Id":"[0-9a-f]*"' | cut -d'"' -f4)
  for id in $ids; do
    curl -s -o /dev/null --max-time 20 --unix-socket "$SOCK" -X DELETE "http://d/v1.41/containers/$id?force=1&v=1"
  done
  [ -n "$ids" ] && log "removed $(echo "$ids" | wc -w) container(s)"
fi

targets=()
for f in registry-open registry-auth dockerd dockerd.launch; do
  [ -s "$ENGINE_DIR/$f.pid" ] && targets+=("$(cat "$ENGINE_DIR/$f.pid"):$f")
done
[ ${#targets[@]} -gt 0 ] && stop_pids "${targets[@]}"
rm -f "$ENGINE_DIR"/registry-open.pid "$ENGINE_DIR"/registry-auth.pid "$ENGINE_DIR"/dockerd.launch.pid

# Leftovers of that dockerd (its containerd and shims) carry ENGINE_DIR in their argv.
# Only engine executables are looked at, so a test runner or a `tail -f` is never hit.
leftovers=()
for p in /proc/[0-9]*; do
  pid=${p#/proc/}
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  case ${exe##*/} in containerd|containerd-shim*|runc|docker-proxy|dockerd|docker-registry) ;; *) continue;; esac
  if tr '\0' ' ' < "$p/cmdline" 2>/dev/null | grep -qF -- "$ENGINE_DIR/"; then
    leftovers+=("$pid:leftover ${exe##*/}")
  fi
done
[ ${#leftovers[@]} -gt 0 ] && stop_pids "${leftovers[@]}"
rm -f "$ENGINE_DIR/dockerd.pid"

# A dockerd that died hard leaves its containers running without a shim; runc's state
# under the exec-root still lists them, and `runc delete --force` ends them.
RUNC_ROOT="$ENGINE_DIR/exec/runtime-runc/moby"
if [ -d "$RUNC_ROOT" ] && command -v runc >/dev/null; then
  for id in $(runc --root "$RUNC_ROOT" list -q 2>/dev/null); do
    runc --root "$RUNC_ROOT" delete --force "$id" 2>/dev/null && log "deleted orphan container ${id:0:12}"
  done
fi

if [ $PURGE = 1 ]; then
  # Unmount whatever is still mounted below ENGINE_DIR (deepest first), then delete it.
  awk -v d="$ENGINE_DIR/" 'index($2, d) == 1 || $2 == substr(d, 1, length(d)-1) {print $2}' /proc/self/mounts \
    | sort -r | while read -r m; do umount "$m" 2>/dev/null || umount -l "$m"; done
  rm -rf "$ENGINE_DIR"
  log "purged $ENGINE_DIR"
fi
exit 0
