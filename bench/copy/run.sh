#!/usr/bin/env bash
# The copy benchmark, built optimised, against an engine (bench/with_engine.sh).
# Usage: bench/copy/run.sh [MiB, default 1024]
exec "$(dirname "${BASH_SOURCE[0]}")/../with_engine.sh" copy_bench "$@"
