#!/usr/bin/env bash
# Installs what is missing, builds from nothing in build/ and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bash "$root/scripts/build.sh" "$build"
cd "$build"
ctest --output-on-failure -j 2 --timeout 600
