#!/usr/bin/env bash
# Runs one fuzz target: every seed of corpus/<target>/ and every input of
# regressions/<target>/ first, then exploration within the given seconds and runs.
# New inputs go to a scratch corpus under `work`, which starts empty each time, never
# into the source tree. A crash leaves its input in work/artifacts/ and fails the run.
# Usage: run.sh BINARY TARGET WORK SECONDS RUNS SEED   (RUNS -1: no bound; SEED 0: random)
set -euo pipefail
binary=$1 target=$2 work=$3 seconds=$4 runs=$5 seed=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)  # the unpacking targets change their working folder

rm -rf "$work/corpus" "$work/scratch"
mkdir -p "$work/corpus" "$work/artifacts"
dirs=("$work/corpus")
for d in "$here/corpus/$target" "$here/regressions/$target"; do
  [ -d "$d" ] && dirs+=("$d")
done
# The unpacking targets make their fresh folders under this one: in memory where the
# system has a tmpfs, as the file system's own work takes most of their time on a disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d "/dev/shm/vorn-fuzz-$target-XXXXXX")
else
  scratch="$work/scratch"
  mkdir -p "$scratch"
fi
# A run may leave read-only folders behind.
trap 'chmod -R u+rwx "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
export VORN_FUZZ_SCRATCH="$scratch"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
for s in /usr/lib/llvm-16/bin/llvm-symbolizer /usr/bin/llvm-symbolizer-16 /usr/bin/llvm-symbolizer-14; do
  if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH=$s; break; fi
done
"$binary" -seed="$seed" -runs="$runs" -max_total_time="$seconds" -rss_limit_mb=2048 \
  -timeout=10 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dirs[@]}"
