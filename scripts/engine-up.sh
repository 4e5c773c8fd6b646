#!/usr/bin/env bash
# Brings up the real peers of the `engine` tests under one folder of their own:
#   - Debian's dockerd (docker.io, Engine API 1.41) on the Unix socket ENGINE_DIR/docker.sock,
#     with its own data-root, exec-root and pid file, no iptables, no bridge, and proxies
#     that point at a closed loopback port, so that no pull can leave the machine;
#   - two registries on loopback (Debian's docker-registry): an open one and one with
#     htpasswd basic auth; each binds port 0 and the kernel's choice is read back with ss;
#   - the test image, a busybox-static root file system imported through the API (no
#     registry needed), pushed to both registries; and a second image that lives only in
#     the registries, so that a pull really downloads;
#   - ENGINE_DIR/engine.env with the socket, versions, images and registry facts.
# Stop everything with engine-down.sh (by PID). The packages come from install-deps.sh;
# what it shares with podman-up.sh is in engine-common.sh.
# Usage: ENGINE_DIR=/tmp/vorn-engine.XXXX scripts/engine-up.sh
set -euo pipefail

: "${ENGINE_DIR:?set ENGINE_DIR to the engine folder (a short path: Unix socket paths are limited)}"
STORAGE_DRIVER=${STORAGE_DRIVER:-overlay2}   # vfs works too (slower, no mounts)
SOCK=$ENGINE_DIR/docker.sock

SCRIPT=engine-up
source "$(dirname "$0")/engine-common.sh"

check_host /usr/sbin/dockerd

mkdir -p "$ENGINE_DIR"/{data,exec,reg-open,reg-auth,build}

# ---------------------------------------------------------------- dockerd
if alive "$(pid_of "$ENGINE_DIR/dockerd.pid")" && api -o /dev/null "http://d/_ping" 2>/dev/null; then
  log "dockerd already running (pid $(cat "$ENGINE_DIR/dockerd.pid"))"
else
  rm -f "$SOCK" "$ENGINE_DIR/dockerd.pid"
  # deprecated-key-path keeps dockerd 20.10 from writing its key to /etc/docker/key.json.
  printf '{"deprecated-key-path": "%s"}\n' "$ENGINE_DIR/key.json" > "$ENGINE_DIR/daemon.json"
  # Loopback registries bypass the proxy (NO_PROXY; Go bypasses it for loopback anyway);
  # anything else (an unqualified name meaning a public registry) fails at once.
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
      http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
      NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1 \
    setsid /usr/sbin/dockerd \
      --config-file "$ENGINE_DIR/daemon.json" \
      --data-root "$ENGINE_DIR/data" --exec-root "$ENGINE_DIR/exec" \
      --pidfile "$ENGINE_DIR/dockerd.pid" -H "unix://$SOCK" \
      --storage-driver "$STORAGE_DRIVER" \
      --iptables=false --ip6tables=false --bridge=none \
      --shutdown-timeout 3 --log-level warn \
      </dev/null >"$ENGINE_DIR/dockerd.log" 2>&1 &
  launched=$!
  echo "$launched" > "$ENGINE_DIR/dockerd.launch.pid"   # until dockerd writes its own
  # dockerd tells of its readiness only through systemd's notify socket, which nothing
  # here reads: its socket answering is the sign, looked for every 100 ms.
  for _ in $(seq 1 300); do
    api -o /dev/null "http://d/_ping" 2>/dev/null && break
    alive "$launched" || { tail -30 "$ENGINE_DIR/dockerd.log" >&2; die "dockerd exited during start-up"; }
    sleep 0.1
  done
  api -o /dev/null "http://d/_ping" 2>/dev/null \
    || { tail -30 "$ENGINE_DIR/dockerd.log" >&2; die "dockerd not ready after 30 s"; }
  log "dockerd ready (pid $(cat "$ENGINE_DIR/dockerd.pid"), socket $SOCK)"
fi
ver=$(api "http://d/version")
API_VERSION=$(printf '%s' "$ver" | sed -n 's/.*"ApiVersion":"\([0-9.]*\)".*/\1/p')
ENGINE_VERSION=$(printf '%s' "$ver" | sed -n 's/.*"Version":"\([^"]*\)","ApiVersion".*/\1/p')

# ---------------------------------------------------------------- registries
start_registry open 0
start_registry auth 1
REG_OPEN=127.0.0.1:$REG_PORT_open
REG_AUTH=127.0.0.1:$REG_PORT_auth

# ---------------------------------------------------------------- images
prepare_images "$REG_OPEN" "$REG_AUTH"
write_engine_env "$ENGINE_VERSION" "$API_VERSION" "$REG_OPEN" "$REG_AUTH"
