#!/usr/bin/env bash
# ThreadSanitizer run of lib/base and the worker's tests: clang 16 with -fsanitize=thread
# in build/tsan, only those test programs built, each program run whole. Suppressions, if
# any, are in scripts/tsan.supp, each explained there.
# Usage: scripts/tsan.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs=${VORN_JOBS:-$(nproc)}
programs=(lib/base/base_tests lib/base/base_async_tests lib/provider/provider_worker_tests)

# -O0 -g1: the suppressions match qualified function names, which the line tables of -g1
# give a frame only where nothing is inlined (at -O1 they name an inlined function without
# its namespaces: ref_count_down). At -O0 every access the source makes is instrumented,
# and the build takes a third of its time at -O1 -g; the tests run as fast.
started=$SECONDS
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVORN_WERROR=ON \
  -DVORN_TSAN=ON >/dev/null
cmake --build "$root/build/tsan" -j "$jobs" --target "${programs[@]##*/}"
echo "tsan.sh: tsan build took $((SECONDS - started)) s"

# Suppressions match function names, so reports must be symbolised (llvm-16).
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[ -x "$symbolizer" ] || { echo "tsan.sh: $symbolizer is missing (scripts/install-deps.sh)" >&2; exit 1; }
# halt_on_error: the first race ends its program with the report, and the run fails.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp external_symbolizer_path=$symbolizer"
status=0
started=$SECONDS
for program in "${programs[@]}"; do
  echo "== $program"
  "$root/build/tsan/$program" --gtest_brief=1 --gtest_repeat="${VORN_TSAN_REPEAT:-1}" || status=1
done
echo "tsan.sh: tsan tests took $((SECONDS - started)) s"
exit $status
