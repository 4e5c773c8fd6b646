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
SCRIPT=engine-down
source "$(dirname "$0")/engine-common.sh"

[ -d "$ENGINE_DIR" ] || { log "nothing at $ENGINE_DIR"; exit 0; }

remove_all_containers
stop_pid_files registry-open registry-auth dockerd dockerd.launch
# Leftovers of that dockerd (its containerd and shims) carry ENGINE_DIR in their argv.
stop_leftovers containerd 'containerd-shim*' runc docker-proxy dockerd docker-registry

# A dockerd that died hard leaves its containers running without a shim; runc's state
# under the exec-root still lists them, and `runc delete --force` ends them.
RUNC_ROOT="$ENGINE_DIR/exec/runtime-runc/moby"
if [ -d "$RUNC_ROOT" ] && command -v runc >/dev/null; then
  for id in $(runc --root "$RUNC_ROOT" list -q 2>/dev/null); do
    runc --root "$RUNC_ROOT" delete --force "$id" 2>/dev/null && log "deleted orphan container ${id:0:12}"
  done
fi

[ $PURGE = 1 ] && purge_engine_dir
exit 0
