#!/usr/bin/env bash
# Makes docs/screenshot.png (or $2): the window in the middle of a search, run
# under Xvfb against the local fake service, so nothing leaves the machine.
# Usage: screenshot.sh [BUILD_DIR] [OUTPUT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QUILLABY_BUILD_DIR=$(realpath "${1:-$root/build}")
export QUILLABY_SOURCE_DIR=$root
output=$(realpath -m "${2:-$root/docs/screenshot.png}")
source "$root/tests/gui/lib.sh"

start_x
# 1,200 photos over three pages, each image a little slow, so the search is
# still under way on its second page when the picture is taken.
start_fake_service --photos 1200 --per-page 500 --image-bytes 70000 --slow-ms 15 --no-compress
write_settings radio_check=1 make_folder=1
mkdir -p "$workdir/download"
start_app
click 160 45
xdotool type --delay 50 "猫"
click 40 85
wait_for 120 grep -qxF "取得済み画像数500" "$scratch/stdout" || fail "the second page was not reached"
sleep 3
mkdir -p "$(dirname "$output")"
import -window "$frame" "$output"
close_app
echo "$output"
