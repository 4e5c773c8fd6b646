#!/usr/bin/env bash
# Writes app/vorn-desktop/hot-functions.txt: the functions of vorn-desktop that its idle
# loop runs, hottest first, which the shipped build's linker lays out side by side
# (--symbol-ordering-file). Idle, the agent wakes five times a second with its caches and
# translation buffers cold; the fewer pages its code spreads over, the less each wake-up
# costs (bench/run.sh idle measures it).
#
# How: the optimised build (build-bench) runs `vorn-desktop --headless` against a
# vorn-testserver under callgrind; after the start-up, WARMUP seconds, the functions of the
# executable that ran during the next SECONDS are listed by their instruction counts.
# Run it again when the idle path changes; a name it lists that no longer exists is
# passed over by the linker, a function missing from it only lies where it would anyway.
# Usage: bench/hot-functions.sh [SECONDS [WARMUP]]   (default: 20 s after 40 s)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
seconds=${1:-20}
warmup=${2:-40}
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON >/dev/null
cmake --build "$build" --target vorn-desktop vorn-testserver -j "${VORN_BENCH_JOBS:-2}"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tests/support/testserver/vorn-testserver" --log "$work/requests.log" \
  >"$work/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "listening on" "$work/server.out" && break; sleep 0.1; done
url=$(sed -n 's/^vorn-testserver: listening on //p' "$work/server.out")
[ -n "$url" ] || { echo "hot-functions: vorn-testserver did not start" >&2; exit 1; }

home="$work/home"
mkdir -p "$home/.config/Vorn Compute/config"
printf 'email: "idle@example.com"\npassword: "idle-secret"\n' \
  >"$home/.config/Vorn Compute/config/credentials.yml"
env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_HOME="$home/.local/share" \
  VORN_COMPUTE_SERVER_ADDRESS="$url" VORN_COMPUTE_USE_GPU=false VORN_SECRET_STORE_RETRY=86400 \
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/idle.cg" \
  "$build/app/vorn-desktop/vorn-desktop" --headless >"$work/agent.out" 2>&1 &
agent=$!
pids+=("$agent")

sleep "$warmup"
grep -q "/commands/queue" "$work/requests.log" ||
  { echo "hot-functions: the agent did not reach its idle loop" >&2; cat "$work/agent.out" >&2; exit 1; }
callgrind_control --dump "$agent" >/dev/null 2>&1  # the start-up, left aside
sleep "$seconds"
callgrind_control --dump "$agent" >/dev/null 2>&1  # the idle seconds
kill "$agent"
wait "$agent" 2>/dev/null || true

out="$root/app/vorn-desktop/hot-functions.txt"
python3 - "$work/idle.cg.2" "$out" "$seconds" <<'PY'
import collections, re, sys

# Callgrind's format: "fn=(id) name" opens a function (later "fn=(id)" alone), "ob=" the
# object it is in; a cost line after "calls=" is the call's inclusive cost, not the
# function's own.
names, objects = {}, {}
own = collections.Counter()
obj = fn = None
after_call = False
def named(table, text):
    m = re.match(r"\((\d+)\)(?: (.*))?", text)
    if m.group(2):
        table[m.group(1)] = m.group(2)
    return table[m.group(1)]
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if line.startswith("ob="):
        obj = named(objects, line[3:])
    elif line.startswith("cob="):
        named(objects, line[4:])
    elif line.startswith("fn="):
        fn = named(names, line[3:])
    elif line.startswith("cfn="):
        named(names, line[4:])
    elif line.startswith("calls="):
        after_call = True
    elif line and (line[0].isdigit() or line[0] in "+-*"):
        if after_call:
            after_call = False
        elif obj is not None and obj.endswith("/vorn-desktop"):
            own[fn.split("'")[0]] += int(line.split()[-1])
symbols = [f for f, cost in own.most_common() if cost > 0 and not f.startswith("0x")]
with open(sys.argv[2], "w") as out:
    out.write("# The functions vorn-desktop's idle loop runs, hottest first: the shipped build's\n"
              "# linker lays them out side by side. Written by bench/hot-functions.sh (%s s of\n"
              "# idle polls); run it again when the idle path changes.\n" % sys.argv[3])
    for s in symbols:
        out.write(s + "\n")
print(f"hot-functions: {len(symbols)} functions written to {sys.argv[2]}")
PY
