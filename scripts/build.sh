#!/usr/bin/env bash
# Installs what is missing and builds Quillaby into build/ (or $1), with
# warnings as errors. Further arguments go to cmake and may override that.
# QUILLABY_TARGETS, when set, names the only targets to build (default: all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DQUILLABY_WERROR=ON "$@" >/dev/null
targets=()
for target in ${QUILLABY_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
