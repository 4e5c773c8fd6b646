#!/usr/bin/env bash
# Stops what podman-up.sh started under ENGINE_DIR, by PID:
#   ENGINE_DIR=... scripts/podman-down.sh           stop the registries and the service
#                                                   (containers are force-removed first)
#   ENGINE_DIR=... scripts/podman-down.sh --purge   also unmount and delete ENGINE_DIR
# Kills nothing by name: only the PIDs in ENGINE_DIR/*.pid, then any leftover podman, conmon
# or runtime executable whose command line names ENGINE_DIR (conmon, the exit commands).
set -uo pipefail

: "${ENGINE_DIR:?set ENGINE_DIR to the engine folder}"
SOCK=$ENGINE_DIR/podman.sock
PURGE=0; [ "${1:-}" = "--purge" ] && PURGE=1
SCRIPT=podman-down
source "$(dirname "$0")/engine-common.sh"

[ -d "$ENGINE_DIR" ] || { log "nothing at $ENGINE_DIR"; exit 0; }

remove_all_containers
stop_pid_files registry-open registry-auth podman

# A service that died hard leaves its containers running under their conmon. runc keeps
# their state under its default root, named by the ids this Podman's storage lists;
# `runc delete --force` ends them, and their conmon then ends by itself.
if [ -d "$ENGINE_DIR/storage/overlay-containers" ] && command -v runc >/dev/null; then
  known=$(runc list -q 2>/dev/null)
  for d in "$ENGINE_DIR"/storage/overlay-containers/*/; do
    [ -d "$d" ] || continue
    id=$(basename "$d")
    grep -qx -- "$id" <<<"$known" && runc delete --force "$id" 2>/dev/null && log "deleted orphan container ${id:0:12}"
  done
fi

# Leftovers of that service (conmon, the exit commands) carry ENGINE_DIR in their argv.
stop_leftovers podman conmon runc crun docker-registry
rm -f "$SOCK"

[ $PURGE = 1 ] && purge_engine_dir
exit 0
