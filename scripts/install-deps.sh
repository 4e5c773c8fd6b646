#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing, benchmarking and the demo need.
# Runs on every call (apt-get skips what is there), so a new machine ends up with what this
# one has. Waits for the package lock instead of failing when another apt runs.
set -euo pipefail

packages=(
  # tool chain
  build-essential cmake ninja-build pkg-config ccache git clang-16 libclang-rt-16-dev clang-format-16
  clang-tools-16  # clang-query-16: scripts/co-await-check.sh
  llvm-16  # its llvm-symbolizer: sanitizer reports name functions, and suppressions match them
  lld-16  # links every program, the shipped executable with its hot functions side by side
  unicode-data  # read by scripts/gen-unicode-tables.py only
  # libraries (Boost strictly 1.81: the default libboost-dev is 1.74 and conflicts with it)
  libboost1.81-dev libfmt-dev libspdlog-dev libcurl4-openssl-dev libcli11-dev libyaml-dev
  libarchive-dev libssl-dev libsecret-1-dev libglib2.0-dev libzstd-dev libbz2-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev nlohmann-json3-dev
  uuid-dev  # libuuid: the reference parser of the UUID fuzz target
  openssl ca-certificates curl tar gzip zip unzip procps iproute2
  valgrind  # callgrind: bench/run.sh instructions
  strace  # the agent test that an idle agent asks the file system nothing
  # secret store peer
  gnome-keyring dbus dbus-x11
  # tray peer: the toolkit, the indicator, a display server
  libgtk-3-dev libayatana-appindicator3-dev xvfb xauth
  # container engine peer (scripts/engine-up.sh)
  docker.io docker-registry busybox-static apache2-utils
  # the second engine peer (scripts/podman-up.sh): Podman's Docker-compatible service, on
  # runc (which podman would otherwise take crun for) with conmon; its containers use no
  # network, so neither slirp4netns nor the rootless helpers are needed
  podman runc conmon
)

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: must run as root (apt-get install)" >&2
  exit 1
fi

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# A new machine may have no package lists yet, or old ones without our packages.
if ! apt-cache policy libboost1.81-dev 2>/dev/null | grep -q 'Candidate: [0-9]'; then
  apt_get update -qq
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  log=$(mktemp)
  # Keep maintainer scripts from starting the system's own Docker Engine or registry: the
  # tests start private ones of their own.
  own_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    own_policy=1
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  if ! apt_get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
    # Lists can be stale on a reused machine: refresh once and try again.
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1 \
      || { tail -30 "$log" >&2; rm -f "$log"; exit 1; }
  fi
  rm -f "$log"
  if [ $own_policy = 1 ]; then
    rm -f /usr/sbin/policy-rc.d
    trap - EXIT
  fi
fi
