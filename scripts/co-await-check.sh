#!/usr/bin/env bash
# Checks every source of the tree (the benchmarks and fuzz targets included) for the
# co_await shapes that g++ 12 compiles wrongly (CONTRIBUTING.md, "co_await and temporaries"):
# the matchers of scripts/co_await.query, run by clang-query-16 over a clang compile
# database made for the purpose (configured, not built, in build/co_await). It fails on
# any match in the sources, and unless the matchers find exactly the lines of
# tests/toolchain/co_await_shapes_test.cpp marked "faulty shape", the test that shows
# g++ 12 getting them wrong: so the check is known to find what it looks for.
#
# Reading a source with its headers takes clang-query about as long as compiling it
# without its code, and the headers are most of it. So the database compiles all the
# sources of a target as one file (VORN_UNITY_BATCH=0), which reads each header once per
# target rather than once per four sources; and a compiled file whose preprocessed text
# holds no co_await, co_yield or co_return outside the system headers is not read at all:
# both matchers want an expression of a coroutine outside the system headers, and a
# coroutine is a function whose own body says one of the three (the preprocessed text
# holds what every macro expanded to). The outcome of each compiled file is kept under
# the hash of its preprocessed text, its command and the matchers (with the checkout's
# path taken out, so that any clone finds it), in ${XDG_CACHE_HOME:-~/.cache}/vorn-co-await;
# a file whose hash is there is not read again.
# Usage: scripts/co-await-check.sh   (VORN_JOBS: parallel runs, default all cores)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
db="$root/build/co_await"
probe="tests/toolchain/co_await_shapes_test.cpp"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vorn-co-await"
export root db cache
export query="$root/scripts/co_await.query" version
version=$(clang-query-16 --version)
mkdir -p "$cache"
find "$cache" -type f -mtime +30 -delete

cmake -S "$root" -B "$db" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVORN_SANITIZE=ON -DVORN_BENCH=ON -DVORN_UNITY_BATCH=0 >/dev/null

# One line per C++ file compiled: its folder and its command, a tab between them, the
# command's JSON escapes undone.
commands() {
  awk '
    function text(line) {
      line = substr(line, index(line, ": \"") + 3)
      sub(/",?$/, "", line)
      gsub(/\\"/, "\"", line)
      gsub(/\\\\/, "\\", line)
      return line
    }
    /^  "directory": / { directory = text($0) }
    /^  "command": / { command = text($0); if (command ~ /clang\+\+/) print directory "\t" command }
  ' "$db/compile_commands.json"
}

# The findings of one compiled file, as "path:line: what" with paths in the tree, or
# "error: ..." lines when clang-query could not read it (not kept).
check_one() {
  set -o pipefail
  local directory=${1%%$'\t'*} command=${1#*$'\t'}
  local file=${command##* -c } key found preprocessed readable=1
  preprocessed=$(mktemp)
  # A file that does not preprocess is read by clang-query all the same, which says why.
  (cd "$directory" && eval "$command -E -o -") 2>/dev/null | sed "s|$root/||g" >"$preprocessed" ||
    readable=0
  key=$({
    printf '%s\n' "$version"
    cat "$query"
    printf '%s\n' "$command" | sed "s|$root/||g"
    cat "$preprocessed"
  } | sha256sum | cut -c1-64)
  if [ -f "$cache/$key" ]; then
    rm -f "$preprocessed"
    cat "$cache/$key"
    return
  fi
  # Line markers end with flag 3 in a system header; the words are looked for elsewhere.
  if [ "$readable" = 1 ] && ! awk '
      /^# [0-9]+ "/ { system_header = ($0 ~ / 3( 4)?$/); next }
      !system_header && /(^|[^A-Za-z0-9_])co_(await|yield|return)([^A-Za-z0-9_]|$)/ { found = 1; exit }
      END { exit !found }' "$preprocessed"; then
    found=""
  else
    found=$(clang-query-16 -p "$db" -f "$query" "$file" 2>&1 |
      sed -n -e "s|^$root/||" \
        -e 's/^\([^:]*:[0-9]*\):[0-9]*: note: "\(temporary\|condition\)" binds here$/\1: \2/p' \
        -e 's/^\(.*\): \(fatal error\|error\): \(.*\)$/error: \1: \3/p' | sort -u)
  fi
  rm -f "$preprocessed"
  if ! grep -q '^error: ' <<<"$found"; then
    printf '%s\n' "$found" >"$cache/$key.$$"
    mv "$cache/$key.$$" "$cache/$key"
  fi
  printf '%s\n' "$found"
}
export -f check_one

findings=$(commands | tr '\n' '\0' |
  xargs -0 -P "${VORN_JOBS:-$(nproc)}" -n 1 bash -c 'check_one "$1"' check_one |
  sed '/^$/d' | sort -u)

status=0
if grep '^error: ' <<<"$findings"; then
  echo "co-await-check: clang-query could not read the sources (errors above)" >&2
  status=1
fi
in_sources=$(grep -v -e '^error: ' -e "^$probe:" <<<"$findings" || true)
if [ -n "$in_sources" ]; then
  echo "co-await-check: co_await shapes that g++ 12 compiles wrongly (CONTRIBUTING.md," \
    "\"co_await and temporaries\"):" >&2
  sed 's/^/  /' <<<"$in_sources" >&2
  status=1
fi
in_probe=$({ grep "^$probe:" <<<"$findings" || true; } | cut -d: -f2 | sort -n | tr '\n' ' ')
marked=$(grep -n '// faulty shape' "$root/$probe" | cut -d: -f1 | sort -n | tr '\n' ' ')
if [ "$in_probe" != "$marked" ]; then
  echo "co-await-check: the matchers find lines ${in_probe:-none}of $probe, which marks" \
    "${marked:-none}as faulty shapes" >&2
  status=1
fi
if [ $status = 0 ]; then
  echo "co-await-check: no faulty co_await shape in the sources" \
    "(the $(wc -w <<<"$marked") of $probe found)"
fi
exit $status
