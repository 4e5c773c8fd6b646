#!/usr/bin/env bash
# The stream benchmark, built optimised, against an engine (bench/with_engine.sh).
# Usage: bench/stream/run.sh [MiB, default 1024]
exec "$(dirname "${BASH_SOURCE[0]}")/../with_engine.sh" stream_bench "$@"
