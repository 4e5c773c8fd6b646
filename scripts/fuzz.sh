#!/usr/bin/env bash
# Runs one fuzz target for longer than `ctest -L fuzz` does: its seeds and regression
# inputs first, then exploration from a random seed for SECONDS (default 300). Builds the
# clang build with sanitizers (build/asan, as scripts/test.sh does) and the target first.
# A crash leaves its input in build/asan/fuzz/long/TARGET/artifacts/; keep it in
# fuzz/regressions/TARGET/ once the fault is mended.
# Usage: scripts/fuzz.sh TARGET [SECONDS]     (scripts/fuzz.sh alone lists the targets)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=$(sed -n 's/^vorn_fuzz(\([a-z0-9_]*\) .*/\1/p' "$root/fuzz/CMakeLists.txt")
if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh TARGET [SECONDS]; targets:" $targets >&2
  exit 2
fi
target=$1 seconds=${2:-300}
if ! grep -qx "$target" <<<"$targets"; then
  echo "fuzz.sh: no target '$target'; targets:" $targets >&2
  exit 2
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
build="$root/build/asan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g" -DVORN_WERROR=ON -DVORN_SANITIZE=ON >/dev/null
cmake --build "$build" --target "fuzz_$target" -j "$(nproc)"
exec "$root/fuzz/run.sh" "$build/fuzz/fuzz_$target" "$target" "$build/fuzz/long/$target" \
  "$seconds" -1 0
