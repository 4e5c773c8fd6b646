#!/usr/bin/env bash
# Runs fuzz targets for longer than `ctest -L fuzz` does: each target's seeds and
# regression inputs first, then exploration from a random seed for SECONDS (default
# 300). Builds the clang build with sanitizers (build/asan, as scripts/test.sh does) and
# the targets first. A crash leaves its input in build/asan/fuzz/long/TARGET/artifacts/;
# keep it in fuzz/regressions/TARGET/ once the fault is mended.
#
# Usage: scripts/fuzz.sh TARGET [SECONDS]       one target, in the foreground
#        scripts/fuzz.sh --all [SECONDS] [--cores LIST] [TARGET ...]
#                                               every target (or those named), each for
#                                               SECONDS, as many at a time as LIST names
#                                               cores ("0-2", "4,6"; default: all), each
#                                               run bound to a core of its own; its log in
#                                               build/asan/fuzz/long/TARGET/log, and at the
#                                               end one line per target: its outcome,
#                                               executions and libFuzzer's cov and ft
#        scripts/fuzz.sh                        lists the targets
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=$(sed -n 's/^vorn_fuzz(\([a-z0-9_]*\)\( .*\)\?$/\1/p' "$root/fuzz/CMakeLists.txt")
usage() {
  echo "usage: scripts/fuzz.sh TARGET [SECONDS]" >&2
  echo "       scripts/fuzz.sh --all [SECONDS] [--cores LIST] [TARGET ...]; targets:" $targets >&2
  exit 2
}
known() { grep -qx "$1" <<<"$targets" || { echo "fuzz.sh: no target '$1'" >&2; usage; }; }
[ $# -ge 1 ] || usage

all=0 seconds=300 cores="" chosen=()
if [ "$1" = --all ]; then
  all=1
  shift
  if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
  while [ $# -gt 0 ]; do
    case $1 in
      --cores) [ $# -ge 2 ] || usage; cores=$2; shift 2 ;;
      -*) usage ;;
      *) known "$1"; chosen+=("$1"); shift ;;
    esac
  done
  [ ${#chosen[@]} -gt 0 ] || mapfile -t chosen <<<"$targets"
else
  known "$1"
  chosen=("$1")
  seconds=${2:-300}
fi

# The cores of a list such as "0,2-4".
core_list=()
IFS=, read -ra ranges <<<"${cores:-0-$(($(nproc) - 1))}"
for r in "${ranges[@]}"; do
  if [[ $r =~ ^([0-9]+)-([0-9]+)$ ]]; then
    for ((c = BASH_REMATCH[1]; c <= BASH_REMATCH[2]; c++)); do core_list+=("$c"); done
  elif [[ $r =~ ^[0-9]+$ ]]; then
    core_list+=("$r")
  else
    echo "fuzz.sh: not a list of cores: '$cores'" >&2
    exit 2
  fi
done

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
build="$root/build/asan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVORN_WERROR=ON -DVORN_SANITIZE=ON >/dev/null
cmake --build "$build" -j "${#core_list[@]}" --target "${chosen[@]/#/fuzz_}"

run_one() {
  "$root/fuzz/run.sh" "$build/fuzz/fuzz_$1" "$1" "$build/fuzz/long/$1" "$seconds" -1 0
}
if [ $all = 0 ]; then
  run_one "${chosen[0]}"
  exit
fi

# One run per free core; a run's core is free again once it has ended. Each run leaves
# its exit status in its folder.
declare -A running=()  # core -> pid of the run's shell
for t in "${chosen[@]}"; do
  while [ ${#running[@]} -ge ${#core_list[@]} ]; do
    wait -n || true
    for c in "${!running[@]}"; do
      kill -0 "${running[$c]}" 2>/dev/null || unset "running[$c]"
    done
  done
  for c in "${core_list[@]}"; do
    [ -z "${running[$c]:-}" ] || continue
    dir="$build/fuzz/long/$t"
    mkdir -p "$dir"
    rm -f "$dir/status"
    echo "fuzz.sh: $t on core $c for ${seconds}s"
    (
      status=0
      taskset -c "$c" "$root/fuzz/run.sh" "$build/fuzz/fuzz_$t" "$t" "$dir" "$seconds" -1 0 \
        >"$dir/log" 2>&1 || status=$?
      echo "$status" >"$dir/status"
    ) &
    running[$c]=$!
    break
  done
done
wait

failed=0
for t in $(printf '%s\n' "${chosen[@]}" | sort); do
  dir="$build/fuzz/long/$t"
  outcome=ok
  if [ "$(cat "$dir/status" 2>/dev/null)" != 0 ]; then outcome=FAILED failed=1; fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$dir/log" | tail -1 || true)
  printf '%-22s %-7s execs %-10s %s\n' "$t" "$outcome" "${execs:-?}" "${cov:-cov: ? ft: ?}"
done
exit $failed
