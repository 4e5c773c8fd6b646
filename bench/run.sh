#!/usr/bin/env bash
# Builds the benchmarks optimised (Release, no sanitizers) and runs them:
#   json  our typed read of the queue reply beside nlohmann-json's DOM parse of the same
#         bytes; prints their ratio (at most 1.0 is the target);
#   idle  `vorn-desktop --headless` idle for 60 s at the 200 ms poll cadence beside the
#         floor (bench/idlefloor.c, the least program doing the same idle work) in the same
#         minute, each against a vorn-testserver of its own: CPU, resident, proportional
#         and anonymous memory, threads and connections of both, and the ratios (targets:
#         CPU at most 1.5 times the floor's, resident at most 15 MiB and 1.5 times the
#         floor's, no new connection per poll); fails when a target is missed.
#   instructions  the user-space instructions of an idle poll (a validation and a queue
#         read), `vorn-desktop --headless` beside the floor, each under callgrind against a
#         vorn-testserver of its own over the same number of polls (150, or the first extra
#         argument): per poll, and the ratio (target: at most 1.3); fails when it is missed.
#         Deterministic where CPU time is not; needs valgrind; not in the default.
#   oversized  `vorn-desktop --headless` under a 50 MiB queue reply (announced, then
#         chunked), 20 s each: resident memory, CPU time, how much of the reply was sent
#         (target: within 17 MiB of the idle agent); not in the default.
#   stream  1 GiB of container output through the agent's attach and forwarding beside the
#         docker CLI's attach (needs a Docker Engine: bench/stream/run.sh, not in the default).
#   copy  1 GiB copied into a container from a bucket and out again: the agent's peak
#         resident memory beside its idle one (target: within 32 MiB) and every byte in
#         order (needs a Docker Engine: bench/copy/run.sh, not in the default).
#   frames  an attach stream whose frame header announces 2^32-1 bytes with 192 MiB behind
#         it, from a fake engine: the agent's peak resident memory before and after (target:
#         within 16 MiB), the outcome and what was forwarded; not in the default.
#   exec_end  attached execs that end by themselves, side by side: how often the first look
#         at the exec after its stream's end reads it ended (target: every time, the lag
#         StreamSettings::exec_end_lag allows for) and how long that look takes (needs an
#         engine: bench/exec_end/run.sh, not in the default).
# Usage: bench/run.sh [json|idle|instructions|oversized|stream|copy|frames|exec_end] [extra arguments]
#        (default: json, idle); on a shared machine pin it, e.g. `taskset -c 2-7 bench/run.sh`:
#        what it starts inherits the cores.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
which=(json idle)
case ${1:-} in json|idle|instructions|oversized|frames) which=("$1"); shift ;; stream) shift; exec "$root/bench/stream/run.sh" "$@" ;;
  copy) shift; exec "$root/bench/copy/run.sh" "$@" ;;
  exec_end) shift; exec "$root/bench/exec_end/run.sh" "$@" ;; esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON >/dev/null
targets=()
for w in "${which[@]}"; do targets+=("${w}_bench"); done
cmake --build "$build" --target "${targets[@]}" -j "${VORN_BENCH_JOBS:-2}"

status=0
for w in "${which[@]}"; do
  case $w in
    json)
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
      ;;
    idle)
      "$build/bench/idle_bench" 60 || status=1
      ;;
    instructions)
      "$build/bench/instructions_bench" "$@" || status=1
      ;;
    oversized)
      "$build/bench/oversized_bench" 20 || status=1
      ;;
    frames)
      "$build/bench/frames_bench" "$@" || status=1
      ;;
  esac
done
exit $status
