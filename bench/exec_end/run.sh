#!/usr/bin/env bash
# The exec end benchmark, built optimised, against an engine (bench/with_engine.sh); for
# Podman, ENGINE_DIR naming the folder of scripts/podman-up.sh.
# Usage: bench/exec_end/run.sh [rounds, default 50] [execs side by side, default 4]
exec "$(dirname "${BASH_SOURCE[0]}")/../with_engine.sh" exec_end_bench "$@"
