# What engine-up.sh and podman-up.sh, engine-down.sh and podman-down.sh share: the two
# engines' test folders are laid out alike (registries, images, engine.env, PID files), so
# one engine's test runs against the other by reading another engine.env.
# Sourced, not run. The caller sets first:
#   SCRIPT      the name its lines are told under ("engine-up", ...)
#   ENGINE_DIR  the engine folder; SOCK, the engine's socket in it
# REG_USER and REG_PASS, the authenticated registry's account, may come from outside.

REG_USER=${REG_USER:-vorn}
REG_PASS=${REG_PASS:-vorn-test-secret}
IMAGE_REPO=vorn-test/busybox
PULL_REPO=vorn-test/pullme
# The test image without the `ps` applet, as slim and distroless images have none: an
# engine that lists a container's processes by running `ps` inside it lists nothing there.
NO_PS_REPO=vorn-test/busybox-nops
IMAGE_TAG=1
API=v1.41   # the oldest engine we meet speaks this

t0=$(date +%s.%N)
log() { printf '[%s %5ss] %s\n' "$SCRIPT" "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}')" "$*"; }
die() { printf '[%s] ERROR: %s\n' "$SCRIPT" "$*" >&2; exit 1; }
api() { curl -sS --unix-socket "$SOCK" "$@"; }   # api [curl args] http://d/v1.41/...
alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }
pid_of() { [ -s "$1" ] && cat "$1" || true; }
check_host() {   # engine-executable: root, a socket path that fits, the tools present
  [ "$(id -u)" = 0 ] || die "must run as root"
  [ ${#SOCK} -lt 100 ] || die "ENGINE_DIR too long for a Unix socket path: $ENGINE_DIR"
  local tool
  for tool in "$1" /usr/bin/docker-registry /bin/busybox htpasswd curl ss; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
  done
}

# ---------------------------------------------------------------- registries
listen_port() {   # pid: the TCP port that process listens on, if any
  ss -Hltnp 2>/dev/null | awk -v want="pid=$1," 'index($0, want) {n = split($4, a, ":"); print a[n]; exit}'
}
# start_registry name auth(0|1): the registry under ENGINE_DIR/reg-<name>, kept when it
# runs; sets REG_PORT_<name>, and REGISTRY_STARTED=1 when it started anew (on a new port).
REGISTRY_STARTED=0
start_registry() {
  local name=$1 auth=$2 cfg="$ENGINE_DIR/registry-$1.yml" pidf="$ENGINE_DIR/registry-$1.pid" port=""
  if alive "$(pid_of "$pidf")"; then
    port=$(listen_port "$(cat "$pidf")")
  fi
  if [ -z "$port" ]; then
    REGISTRY_STARTED=1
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

# ---------------------------------------------------------------- images
image_exists() { [ "$(api -o /dev/null -w '%{http_code}' "http://d/$API/images/$1/json")" = 200 ]; }
in_registry() {   # registry repo (a Docker or an OCI manifest, as the engine pushed it)
  [ "$(curl -s -o /dev/null -w '%{http_code}' -u "$REG_USER:$REG_PASS" \
    -H 'Accept: application/vnd.docker.distribution.manifest.v2+json, application/vnd.oci.image.manifest.v1+json' \
    "http://$1/v2/$2/manifests/$IMAGE_TAG")" = 200 ]
}
# POST /images/create?fromSrc=- is the API form of `docker import`; each `changes` is a
# Dockerfile instruction: CMD ["/bin/sh"], ENV PATH=/bin, LABEL org.test.purpose=vorn-tests.
import_tar() {   # tar repo tag
  local out
  out=$(api -X POST -H 'Content-Type: application/x-tar' --data-binary @"$1" \
    "http://d/$API/images/create?fromSrc=-&repo=$2&tag=$3&message=vorn-test&changes=CMD%20%5B%22%2Fbin%2Fsh%22%5D&changes=ENV%20PATH%3D%2Fbin&changes=LABEL%20org.test.purpose%3Dvorn-tests")
  case $out in *'"error"'*|*'"message"'*|*'"cause"'*) die "import of $2:$3 failed: $out";; esac
  # Podman 4.3 names an imported image repo:latest whatever `tag` says: tagged again.
  if [ "$3" != latest ] && ! image_exists "$2:$3"; then
    api -X POST -o /dev/null "http://d/$API/images/$2:latest/tag?repo=$2&tag=$3"
    api -X DELETE -o /dev/null "http://d/$API/images/$2:latest"
  fi
  image_exists "$2:$3" || die "imported $2:$3 is not found under that name"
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
  rm "$rootfs/bin/ps"
  tar -C "$rootfs" --numeric-owner --owner=0 --group=0 --sort=name -cf "$ENGINE_DIR/build/nops.tar" .
  ln -s busybox "$rootfs/bin/ps"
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
# prepare_images registry-open registry-auth: the test image in the engine and in both
# registries, the image without `ps` in the engine, the pull image in the registries only;
# each made only where it is missing. Sets IMAGE, NO_PS_IMAGE and PULL_IMAGE.
prepare_images() {
  local open=$1 authed=$2 need_main=0 need_no_ps=0 need_pull=0 reg
  local auth_json="{\"username\":\"$REG_USER\",\"password\":\"$REG_PASS\",\"serveraddress\":\"$authed\"}"
  IMAGE="$IMAGE_REPO:$IMAGE_TAG"
  NO_PS_IMAGE="$NO_PS_REPO:$IMAGE_TAG"
  PULL_IMAGE="$PULL_REPO:$IMAGE_TAG"
  image_exists "$IMAGE" || need_main=1
  image_exists "$NO_PS_IMAGE" || need_no_ps=1
  { in_registry "$open" "$PULL_REPO" && in_registry "$authed" "$PULL_REPO"; } || need_pull=1
  if [ $need_main = 1 ] || [ $need_no_ps = 1 ] || [ $need_pull = 1 ]; then make_rootfs_tars; fi
  if [ $need_main = 1 ]; then
    import_tar "$ENGINE_DIR/build/rootfs.tar" "$IMAGE_REPO" "$IMAGE_TAG"
    log "image $IMAGE imported"
  fi
  if [ $need_no_ps = 1 ]; then
    import_tar "$ENGINE_DIR/build/nops.tar" "$NO_PS_REPO" "$IMAGE_TAG"
    log "image $NO_PS_IMAGE imported"
  fi
  in_registry "$open" "$IMAGE_REPO" || push_to "$IMAGE" "$open" '{}'
  in_registry "$authed" "$IMAGE_REPO" || push_to "$IMAGE" "$authed" "$auth_json"
  if [ $need_pull = 1 ]; then
    import_tar "$ENGINE_DIR/build/pull.tar" "$PULL_REPO" "$IMAGE_TAG"
    push_to "$PULL_IMAGE" "$open" '{}'
    push_to "$PULL_IMAGE" "$authed" "$auth_json"
    api -X DELETE -o /dev/null "http://d/$API/images/$PULL_IMAGE"   # its last tag: layer goes too
  fi
  rm -f "$ENGINE_DIR/build/rootfs.tar" "$ENGINE_DIR/build/pull.tar" "$ENGINE_DIR/build/nops.tar"
  # A pulled image left from an earlier run is dropped, so that the next pull downloads.
  for reg in "$open" "$authed"; do
    if image_exists "$reg/$PULL_IMAGE"; then
      api -X DELETE -o /dev/null "http://d/$API/images/$reg/$PULL_IMAGE?force=1"
    fi
  done
}

# write_engine_env engine-version api-version registry-open registry-auth
write_engine_env() {
  cat > "$ENGINE_DIR/engine.env" <<EOF
DOCKER_HOST=unix://$SOCK
ENGINE_SOCKET=$SOCK
ENGINE_VERSION=$1
ENGINE_API_VERSION=$2
TEST_IMAGE=$IMAGE
TEST_IMAGE_NO_PS=$NO_PS_IMAGE
REGISTRY_OPEN=$3
REGISTRY_AUTH=$4
REGISTRY_USER=$REG_USER
REGISTRY_PASS=$REG_PASS
REGISTRY_OPEN_IMAGE=$3/$IMAGE
REGISTRY_AUTH_IMAGE=$4/$IMAGE
PULL_IMAGE_OPEN=$3/$PULL_IMAGE
PULL_IMAGE_AUTH=$4/$PULL_IMAGE
EOF
  log "ready: engine $1 (API $2); variables in $ENGINE_DIR/engine.env"
}

# ---------------------------------------------------------------- stopping
stop_pids() {   # "pid:name"...: TERM all at once, wait up to 10 s, then KILL the rest
  # The processes are no children of this shell (the up script started them), so `wait`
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
# Every container of the engine, force-removed (running ones are killed), so that the
# engine's shut-down waits on no stop time-outs and leaves nothing running.
remove_all_containers() {
  [ -S "$SOCK" ] && curl -s -o /dev/null --max-time 2 --unix-socket "$SOCK" http://d/_ping || return 0
  local ids id
  ids=$(curl -s --max-time 5 --unix-socket "$SOCK" "http://d/v1.41/containers/json?all=1" \
        | grep -o '"Id":"[0-9a-f]*"' | cut -d'"' -f4)
  for id in $ids; do
    curl -s -o /dev/null --max-time 20 --unix-socket "$SOCK" -X DELETE "http://d/v1.41/containers/$id?force=1&v=1"
  done
  [ -z "$ids" ] || log "removed $(echo "$ids" | wc -w) container(s)"
}
# stop_pid_files name...: the processes of ENGINE_DIR/<name>.pid, stopped, their files gone.
stop_pid_files() {
  local name targets=()
  for name in "$@"; do
    [ -s "$ENGINE_DIR/$name.pid" ] && targets+=("$(cat "$ENGINE_DIR/$name.pid"):$name")
  done
  [ ${#targets[@]} -gt 0 ] && stop_pids "${targets[@]}"
  for name in "$@"; do rm -f "$ENGINE_DIR/$name.pid"; done
}
# stop_leftovers executable...: the processes of those executables (glob patterns) whose
# command line names ENGINE_DIR. Only these are looked at, so a test runner or a
# `tail -f` on a log is never hit.
stop_leftovers() {
  local p pid exe want leftovers=()
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    for want in "$@"; do
      # shellcheck disable=SC2053  # a pattern
      [[ ${exe##*/} == $want ]] || continue
      if tr '\0' ' ' < "$p/cmdline" 2>/dev/null | grep -qF -- "$ENGINE_DIR/"; then
        leftovers+=("$pid:leftover ${exe##*/}")
      fi
      break
    done
  done
  [ ${#leftovers[@]} -gt 0 ] && stop_pids "${leftovers[@]}"
  return 0
}
# Whatever is still mounted below ENGINE_DIR unmounted (deepest first), then the folder
# deleted.
purge_engine_dir() {
  awk -v d="$ENGINE_DIR/" 'index($2, d) == 1 || $2 == substr(d, 1, length(d)-1) {print $2}' /proc/self/mounts \
    | sort -r | while read -r m; do umount "$m" 2>/dev/null || umount -l "$m"; done
  rm -rf "$ENGINE_DIR"
  log "purged $ENGINE_DIR"
}
