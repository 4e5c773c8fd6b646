#!/usr/bin/env bash
# Installs what the project needs, checks the sources' format, builds the project and runs the
# tests:
#   1. g++ at -O0 -g1 with -Werror, every test;
#   2. clang 16 with AddressSanitizer and UndefinedBehaviorSanitizer, the `unit` label,
#      then the `fuzz` label (each fuzz target's seeds, regression inputs and a bounded
#      exploration from a fixed seed), then the check of every source for the co_await
#      shapes g++ 12 compiles wrongly (scripts/co-await-check.sh).
#   3. clang 16 with ThreadSanitizer, lib/base's and the worker's tests (scripts/tsan.sh);
#   4. the shipped executable (Release: its own linker, layout and flags), which must link
#      and start.
# Starts the peers the tests need (see scripts/peers.sh) and stops them by PID at the end.
# Says how long each step took, and each build in all.
# Usage: scripts/test.sh [gcc|asan|tsan|release]...   (default: all four)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(gcc asan tsan release)

# timed <step> <command>...: runs the command and says how long it took; its status is the
# command's.
timed() {
  local step=$1 started=$SECONDS code=0
  shift
  "$@" || code=$?
  echo "test.sh: $step took $((SECONDS - started)) s"
  return $code
}

started=$SECONDS
"$root/scripts/install-deps.sh"

# ccache only hits across clones when paths are taken relative to the checkout.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs=$(nproc)
test_timeout=${VORN_TEST_TIMEOUT:-300}

configure_and_build() {   # name, targets (empty: all), cmake arguments...
  local name=$1 targets=$2; shift 2
  # Explicit: run by timed, whose caller tests its status, the function runs without -e.
  cmake -S "$root" -B "$root/build/$name" -G Ninja "$@" >/dev/null || return
  # shellcheck disable=SC2086  # the targets are words
  cmake --build "$root/build/$name" -j "$jobs" ${targets:+--target $targets}
}

# shellcheck source=scripts/peers.sh
source "$root/scripts/peers.sh"
trap peers_stop EXIT

status=0

# The tracked sources keep the one format of .clang-format, so that no diff carries a
# reformatting beside its change.
tracked_sources() {
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z '*.c' '*.cpp' '*.h'
  else
    find app lib tests bench fuzz \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0
  fi
}
tracked_sources | xargs -0 clang-format-16 --dry-run -Werror || {
  echo "test.sh: sources above are not formatted (clang-format-16 -i FILE)" >&2
  status=1
}
echo "test.sh: packages and format took $((SECONDS - started)) s"

for b in "${builds[@]}"; do
  started=$SECONDS
  case $b in
    gcc)
      timed "gcc build" configure_and_build gcc "" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVORN_WERROR=ON
      peers_start "$root/build/gcc"
      timed "gcc tests" ctest --test-dir "$root/build/gcc" -j "$jobs" --timeout "$test_timeout" \
        --output-on-failure || status=1
      ;;
    asan)
      # Only the programs of the labels it runs (cmake/vorn.cmake: programs_<label>). -g1:
      # the sanitizers' stacks need file and line, which the line tables give, not the
      # types and variables of -g.
      timed "asan build" configure_and_build asan "programs_unit programs_fuzz" \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
        -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVORN_WERROR=ON -DVORN_SANITIZE=ON
      # Twice as many unit tests as processors: they wait for child processes, time limits
      # and peers of their own for a third of their time.
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        timed "asan unit tests" ctest --test-dir "$root/build/asan" -L unit -j $((2 * jobs)) \
        --timeout "$test_timeout" --output-on-failure || status=1
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        timed "asan fuzz tests" ctest --test-dir "$root/build/asan" -L fuzz -j "$jobs" \
        --timeout "$test_timeout" --output-on-failure || status=1
      VORN_JOBS=$jobs timed "co_await check" "$root/scripts/co-await-check.sh" || status=1
      ;;
    tsan)
      VORN_JOBS=$jobs "$root/scripts/tsan.sh" || status=1
      ;;
    release)
      timed "release build" configure_and_build release vorn-desktop \
        -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON
      "$root/build/release/app/vorn-desktop/vorn-desktop" --version || status=1
      ;;
    *) echo "test.sh: unknown build '$b' (gcc, asan, tsan or release)" >&2; exit 2 ;;
  esac
  echo "test.sh: $b took $((SECONDS - started)) s"
done
exit $status
