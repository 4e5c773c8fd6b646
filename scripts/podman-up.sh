#!/usr/bin/env bash
# Brings up Podman's Docker-compatible service as the second engine of the tests, under one
# folder of its own, with the same interface and engine.env keys as engine-up.sh:
#   - Debian's podman (4.3, runc, the kernel's overlay, no slirp4netns or fuse-overlayfs:
#     containers use network "none") as `podman system service --time=0` on the Unix
#     socket ENGINE_DIR/podman.sock, as root, with its own --root, --runroot, --tmpdir and
#     configuration files (containers.conf, storage.conf, registries.conf, auth file), and
#     proxies that point at a closed loopback port, so that no pull can leave the machine;
#     outside the folder it writes only runc's state (/run/runc), a blob-info cache
#     (/var/lib/containers/cache) and its lock segment (/dev/shm/libpod_lock);
#   - two registries on loopback (Debian's docker-registry): an open one and one with
#     htpasswd basic auth; each binds port 0 and the kernel's choice is read back with ss,
#     before the service starts, since Podman reads the registries it may reach over plain
#     HTTP (the "insecure" ones, loopback included) once;
#   - the test image, the same busybox-static root file system as engine-up.sh's, imported
#     through the API and pushed to both registries; and a second image that lives only in
#     the registries, so that a pull really downloads;
#   - ENGINE_DIR/engine.env with the socket, versions, images and registry facts.
# Stop everything with podman-down.sh (by PID). The packages come from install-deps.sh;
# what it shares with engine-up.sh is in engine-common.sh.
# Usage: ENGINE_DIR=/tmp/vorn-podman.XXXX scripts/podman-up.sh
set -euo pipefail

: "${ENGINE_DIR:?set ENGINE_DIR to the engine folder (a short path: Unix socket paths are limited)}"
STORAGE_DRIVER=${STORAGE_DRIVER:-overlay}   # vfs works too (slower, no mounts)
SOCK=$ENGINE_DIR/podman.sock

SCRIPT=podman-up
source "$(dirname "$0")/engine-common.sh"

check_host /usr/bin/podman
RUNTIME=runc; command -v runc >/dev/null || RUNTIME=crun
command -v "$RUNTIME" >/dev/null || die "neither runc nor crun is installed"

mkdir -p "$ENGINE_DIR"/{storage,run,tmp,net,reg-open,reg-auth,build}

# ---------------------------------------------------------------- registries
start_registry open 0
start_registry auth 1
REG_OPEN=127.0.0.1:$REG_PORT_open
REG_AUTH=127.0.0.1:$REG_PORT_auth

# ---------------------------------------------------------------- podman system service
# Podman gives a root container RLIMIT_NOFILE 1048576 and an RLIMIT_NPROC of its own; where
# root may not raise its limits runc then fails with "error setting rlimit". The containers
# get this shell's hard limits instead, which the Docker Engine's inherit anyway (nproc at
# most 32768).
nofile=$(ulimit -Hn); nproc=$(ulimit -Hu)
if [ "$nproc" = unlimited ] || [ "$nproc" -gt 32768 ]; then nproc=32768; fi
cat > "$ENGINE_DIR/containers.conf" <<EOF
[containers]
log_driver = "k8s-file"
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$ENGINE_DIR/events.log"
runtime = "$RUNTIME"
tmp_dir = "$ENGINE_DIR/tmp"
static_dir = "$ENGINE_DIR/storage/libpod"
volume_path = "$ENGINE_DIR/storage/volumes"
[network]
network_config_dir = "$ENGINE_DIR/net"
EOF
cat > "$ENGINE_DIR/storage.conf" <<EOF
[storage]
driver = "$STORAGE_DRIVER"
graphroot = "$ENGINE_DIR/storage"
runroot = "$ENGINE_DIR/run"
EOF
# Unqualified names resolve locally only (the imported test image); the loopback registries
# speak plain HTTP, which Podman allows only for registries listed as insecure.
cat > "$ENGINE_DIR/registries.conf" <<EOF
unqualified-search-registries = []
short-name-mode = "permissive"
[[registry]]
location = "$REG_OPEN"
insecure = true
[[registry]]
location = "$REG_AUTH"
insecure = true
EOF
[ -s "$ENGINE_DIR/auth.json" ] || echo '{}' > "$ENGINE_DIR/auth.json"

service_pid=$(pid_of "$ENGINE_DIR/podman.pid")
if alive "$service_pid" && [ $REGISTRY_STARTED = 0 ] && api -o /dev/null "http://d/_ping" 2>/dev/null; then
  log "podman service already running (pid $service_pid)"
else
  if alive "$service_pid"; then
    # The registries came up on new ports, which the running service does not know.
    kill -TERM "$service_pid"
    for _ in $(seq 1 200); do alive "$service_pid" || break; sleep 0.05; done
  fi
  rm -f "$SOCK" "$ENGINE_DIR/podman.pid"
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$ENGINE_DIR" \
      TMPDIR="$ENGINE_DIR/tmp" XDG_RUNTIME_DIR="$ENGINE_DIR/run" \
      CONTAINERS_CONF="$ENGINE_DIR/containers.conf" CONTAINERS_STORAGE_CONF="$ENGINE_DIR/storage.conf" \
      CONTAINERS_REGISTRIES_CONF="$ENGINE_DIR/registries.conf" REGISTRY_AUTH_FILE="$ENGINE_DIR/auth.json" \
      HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
      http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
      NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1 \
    setsid /usr/bin/podman \
      --root "$ENGINE_DIR/storage" --runroot "$ENGINE_DIR/run" --tmpdir "$ENGINE_DIR/tmp" \
      --storage-driver "$STORAGE_DRIVER" --cgroup-manager cgroupfs --events-backend file \
      --runtime "$RUNTIME" --log-level warn \
      system service --time=0 "unix://$SOCK" \
      </dev/null >"$ENGINE_DIR/podman.log" 2>&1 &
  launched=$!
  echo "$launched" > "$ENGINE_DIR/podman.pid"
  # The service tells of its readiness nowhere but its socket: looked at every 100 ms.
  for _ in $(seq 1 300); do
    api -o /dev/null "http://d/_ping" 2>/dev/null && break
    alive "$launched" || { tail -30 "$ENGINE_DIR/podman.log" >&2; die "podman service exited during start-up"; }
    sleep 0.1
  done
  api -o /dev/null "http://d/_ping" 2>/dev/null \
    || { tail -30 "$ENGINE_DIR/podman.log" >&2; die "podman service not ready after 30 s"; }
  log "podman service ready (pid $launched, socket $SOCK)"
fi
ver=$(api "http://d/version")
API_VERSION=$(printf '%s' "$ver" | sed -n 's/.*"ApiVersion":"\([0-9.]*\)".*/\1/p')
ENGINE_VERSION=$(printf '%s' "$ver" | grep -o '"Version":"[^"]*"' | tail -1 | cut -d'"' -f4)
ENGINE_VERSION="podman-${ENGINE_VERSION:-unknown}"

# ---------------------------------------------------------------- images
prepare_images "$REG_OPEN" "$REG_AUTH"
write_engine_env "$ENGINE_VERSION" "$API_VERSION" "$REG_OPEN" "$REG_AUTH"
