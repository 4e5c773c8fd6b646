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
# Stop everything with engine-down.sh (by PID). The packages come from install-deps.sh.
# Usage: ENGINE_DIR=/tmp/vorn-engine.XXXX scripts/engine-up.sh
set -euo pipefail

: "${ENGINE_DIR:?set ENGINE_DIR to the engine folder (a short path: Unix socket paths are limited)}"
REG_USER=${REG_USER:-vorn}
REG_PASS=${REG_PASS:-vorn-test-secret}
IMAGE_REPO=vorn-test/busybox
PULL_REPO=vorn-test/pullme
IMAGE_TAG=1
STORAGE_DRIVER=${STORAGE_DRIVER:-overlay2}   # vfs works too (slower, no mounts)
API=v1.41                                     # the oldest engine we meet speaks this
SOCK=$ENGINE_DIR/docker.sock

t0=$(date +%s.%N)
log() { printf '[engine-up %5ss] %s\n' "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}')" "$*"; }
die() { printf '[engine-up] ERROR: %s\n' "$*" >&2; exit 1; }
api() { curl -sS --unix-socket "$SOCK" "$@"; }   # api [curl args] http://d/v1.41/...
alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }
pid_of() { [ -s "$1" ] && cat "$1" || true; }

[ "$(id -u)" = 0 ] || die "must run as root"
[ ${#SOCK} -lt 100 ] || die "ENGINE_DIR too long for a Unix socket path: $ENGINE_DIR"
for tool in /usr/sbin/dockerd /usr/bin/docker-registry /bin/busybox htpasswd curl ss; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done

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
listen_port() {   # pid: the TCP port that process listens on, if any
  ss -Hltnp 2>/dev/null | awk -v want="pid=$1," 'index($0, want) {n = split($4, a, ":"); print a[n]; exit}'
}
start_registry() {   # name auth(0|1); sets REG_PORT_<name>
  local name=$1 auth=$2 cfg="$ENGINE_DIR/registry-$1.yml" pidf="$ENGINE_DIR/registry-$1.pid" port=""
  if alive "$(pid_of "$pidf")"; then
    port=$(listen_port "$(cat "$pidf")")
  fi
  if [ -z "$port" ]; then
    cat > "$cfg" <<EOF
version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $ENGINE_DIR/reg-$name
  delete:
    enabled: true
http:
  addr: 127.0.0.1:0
EOF
    if [ "$auth" = 1 ]; then
      htpasswd -Bbn "$REG_USER" "$REG_PASS" > "$ENGINE_DIR/htpasswd" 2>/dev/null
      printf 'auth:\n  htpasswd:\n    realm: vorn-test\n    path: %s\n' "$ENGINE_DIR/htpasswd" >> "$cfg"
    fi
    # The registry reads every REGISTRY_* variable as a setting of its own, so the ones a
    # caller may have exported from an earlier engine.env are kept from it.
    env $(compgen -e | grep '^REGISTRY_' | sed 's/^/-u /') \
      setsid /usr/bin/docker-registry serve "$cfg" </dev/null >"$ENGINE_DIR/registry-$name.log" 2>&1 &
    local pid=$!
    echo "$pid" > "$pidf"
    # The registry picks its port itself and tells of it nowhere but the socket table.
    for _ in $(seq 1 200); do
      port=$(listen_port "$pid")
      [ -n "$port" ] && break
      alive "$pid" || { cat "$ENGINE_DIR/registry-$name.log" >&2; die "registry $name exited"; }
      sleep 0.05
    done
    [ -n "$port" ] || die "registry $name is not listening after 10 s"
  fi
  local want=200; [ "$auth" = 1 ] && want=401
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/v2/")" = "$want" ] \
    || die "registry $name on 127.0.0.1:$port does not answer /v2/ with $want"
  printf -v "REG_PORT_$name" '%s' "$port"
  log "registry $name on 127.0.0.1:$port (pid $(cat "$pidf"))"
}
start_registry open 0
start_registry auth 1
REG_OPEN=127.0.0.1:$REG_PORT_open
REG_AUTH=127.0.0.1:$REG_PORT_auth

# ---------------------------------------------------------------- images
IMAGE="$IMAGE_REPO:$IMAGE_TAG"
PULL_IMAGE="$PULL_REPO:$IMAGE_TAG"
image_exists() { [ "$(api -o /dev/null -w '%{http_code}' "http://d/$API/images/$1/json")" = 200 ]; }
in_registry() {   # registry repo
  [ "$(curl -s -o /dev/null -w '%{http_code}' -u "$REG_USER:$REG_PASS" \
    -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
    "http://$1/v2/$2/manifests/$IMAGE_TAG")" = 200 ]
}
# POST /images/create?fromSrc=- is the API form of `docker import`; each `changes` is a
# Dockerfile instruction: CMD ["/bin/sh"], ENV PATH=/bin, LABEL org.test.purpose=vorn-tests.
import_tar() {   # tar repo tag
  local out
  out=$(api -X POST -H 'Content-Type: application/x-tar' --data-binary @"$1" \
    "http://d/$API/images/create?fromSrc=-&repo=$2&tag=$3&message=vorn-test&changes=CMD%20%5B%22%2Fbin%2Fsh%22%5D&changes=ENV%20PATH%3D%2Fbin&changes=LABEL%20org.test.purpose%3Dvorn-tests")
  case $out in *'"error"'*|*'"message"'*) die "import of $2:$3 failed: $out";; esac
}
make_rootfs_tars() {
  local rootfs="$ENGINE_DIR/build/rootfs"
  rm -rf "$rootfs"; mkdir -p "$rootfs"/{bin,etc,tmp,proc,sys,dev,root,data}
  cp /bin/busybox "$rootfs/bin/busybox"
  for a in $(/bin/busybox --list); do [ "$a" = busybox ] || ln -s busybox "$rootfs/bin/$a"; done
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' > "$rootfs/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' > "$rootfs/etc/group"
  chmod 1777 "$rootfs/tmp"
  echo hello > "$rootfs/data/hello.txt"
  tar -C "$rootfs" --numeric-owner --owner=0 --group=0 --sort=name -cf "$ENGINE_DIR/build/rootfs.tar" .
  echo pulled > "$rootfs/data/pulled.txt"   # its own layer, so a pull really downloads
  tar -C "$rootfs" --numeric-owner --owner=0 --group=0 --sort=name -cf "$ENGINE_DIR/build/pull.tar" .
  rm -rf "$rootfs"
}
b64url() { base64 -w0 | tr '+/' '-_'; }   # padded URL-safe base64, as the engine reads it
push_to() {   # local-image registry auth-json: push, then drop the registry tag locally
  local img=$1 reg=$2 auth=$3 out
  api -X POST -o /dev/null "http://d/$API/images/$img/tag?repo=$reg/${img%:*}&tag=${img##*:}"
  out=$(api -X POST -H "X-Registry-Auth: $(printf '%s' "$auth" | b64url)" \
        "http://d/$API/images/$reg/${img%:*}/push?tag=${img##*:}")
  case $out in *'"error"'*|*'"message"'*) die "push of $img to $reg failed: $out";; esac
  api -X DELETE -o /dev/null "http://d/$API/images/$reg/$img"
  log "pushed $reg/$img"
}
AUTH_JSON="{\"username\":\"$REG_USER\",\"password\":\"$REG_PASS\",\"serveraddress\":\"$REG_AUTH\"}"

need_main=0; image_exists "$IMAGE" || need_main=1
need_pull=0; { in_registry "$REG_OPEN" "$PULL_REPO" && in_registry "$REG_AUTH" "$PULL_REPO"; } || need_pull=1
if [ $need_main = 1 ] || [ $need_pull = 1 ]; then make_rootfs_tars; fi
if [ $need_main = 1 ]; then
  import_tar "$ENGINE_DIR/build/rootfs.tar" "$IMAGE_REPO" "$IMAGE_TAG"
  log "image $IMAGE imported"
fi
in_registry "$REG_OPEN" "$IMAGE_REPO" || push_to "$IMAGE" "$REG_OPEN" '{}'
in_registry "$REG_AUTH" "$IMAGE_REPO" || push_to "$IMAGE" "$REG_AUTH" "$AUTH_JSON"
if [ $need_pull = 1 ]; then
  import_tar "$ENGINE_DIR/build/pull.tar" "$PULL_REPO" "$IMAGE_TAG"
  push_to "$PULL_IMAGE" "$REG_OPEN" '{}'
  push_to "$PULL_IMAGE" "$REG_AUTH" "$AUTH_JSON"
  api -X DELETE -o /dev/null "http://d/$API/images/$PULL_IMAGE"   # its last tag: layer goes too
fi
rm -f "$ENGINE_DIR/build/rootfs.tar" "$ENGINE_DIR/build/pull.tar"

# ---------------------------------------------------------------- env file
cat > "$ENGINE_DIR/engine.env" <<EOF
DOCKER_HOST=unix://$SOCK
ENGINE_SOCKET=$SOCK
ENGINE_VERSION=$ENGINE_VERSION
ENGINE_API_VERSION=$API_VERSION
TEST_IMAGE=$IMAGE
REGISTRY_OPEN=$REG_OPEN
REGISTRY_AUTH=$REG_AUTH
REGISTRY_USER=$REG_USER
REGISTRY_PASS=$REG_PASS
REGISTRY_OPEN_IMAGE=$REG_OPEN/$IMAGE
REGISTRY_AUTH_IMAGE=$REG_AUTH/$IMAGE
PULL_IMAGE_OPEN=$REG_OPEN/$PULL_IMAGE
PULL_IMAGE_AUTH=$REG_AUTH/$PULL_IMAGE
EOF
log "ready: engine $ENGINE_VERSION (API $API_VERSION); variables in $ENGINE_DIR/engine.env"
