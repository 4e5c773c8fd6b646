#!/usr/bin/env bash
# Builds the JSON benchmark optimised (Release, no sanitizers) and runs it, then prints the
# ratio of our typed read of the queue reply to nlohmann-json's DOM parse of the same
# bytes (at most 1.0 is the target).
# Usage: bench/run.sh [extra benchmark arguments]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON >/dev/null
cmake --build "$build" --target json_bench -j "${VORN_BENCH_JOBS:-2}"

out="$build/json_bench.json"
"$build/bench/json_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"

python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
ours = runs["BM_QueueReplyTypedRead"]
theirs = runs["BM_QueueReplyNlohmannParse"]
print(f"typed read / nlohmann parse (median): {ours / theirs:.3f}")
PY

# The stream benchmark needs a Docker Engine; run it on its own with bench/stream/run.sh.
