#!/usr/bin/env bash
# Builds one engine benchmark optimised and runs it against the engine folder's engine
# (ENGINE_DIR of scripts/engine-up.sh; one is brought up, and stopped again, when unset).
# Usage: bench/with_engine.sh TARGET [arguments of the benchmark]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
target=$1
shift
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON >/dev/null
cmake --build "$build" --target "$target" -j "${VORN_BENCH_JOBS:-2}"

own_engine=""
if [ -z "${ENGINE_DIR:-}" ]; then
  ENGINE_DIR=$(mktemp -d /tmp/vorn-engine.XXXXXX)
  own_engine=1
  ENGINE_DIR=$ENGINE_DIR "$root/scripts/engine-up.sh"
fi
stop_engine() { [ -z "$own_engine" ] || ENGINE_DIR=$ENGINE_DIR "$root/scripts/engine-down.sh" --purge; }
trap stop_engine EXIT
set -a
# shellcheck disable=SC1091
source "$ENGINE_DIR/engine.env"
set +a
"$build/bench/$target" "$@"
