#!/usr/bin/env bash
# Makes docs/screenshot.png (or $2) and, in English, docs/screenshot-en.png
# (or $2 with -en before its extension): the window in the middle of a
# search (at its end when the fake is quick), run under Xvfb against the local fake service, so nothing leaves
# the machine.
# Usage: screenshot.sh [BUILD_DIR] [OUTPUT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QUILLABY_BUILD_DIR=$(realpath "${1:-$root/build}")
export QUILLABY_SOURCE_DIR=$root
output=$(realpath -m "${2:-$root/docs/screenshot.png}")
source "$root/tests/gui/lib.sh"

start_x
# 1,200 photos over three pages, each image a little slow, so the search is
# still under way on its second page when the picture is taken. Real JPEGs,
# so that the strip shows pictures.
start_fake_service --photos 1200 --per-page 500 --jpeg 320x240 --image-bytes 70000 --slow-ms 15 \
  --no-compress
write_settings radio_check=1 make_folder=1
mkdir -p "$workdir/download"
# shoot OUTPUT TEXT: one search, photographed on its second page.
shoot() {
  rm -rf "$workdir/download" "$workdir"/*.db
  # Each picture shows its own request only, not the last one's row.
  rm -f "$XDG_CONFIG_HOME/quillaby/requests.json"
  mkdir -p "$workdir/download"
  : >"$scratch/stdout"
  start_app
  type_into_input "$2"
  xdotool key --clearmodifiers Return
  wait_for 120 grep -qE "^(取得済み画像数|Photos handled so far: )500$" "$scratch/stdout" ||
    fail "the second page was not reached"
  sleep 3
  mkdir -p "$(dirname "$1")"
  import -window "$frame" "$1"
  close_app
  echo "$1"
}
shoot "$output" "猫"
export LANG=en_US.UTF-8
name_input=Find: name_log=Log name_list=Requests
shoot "${output%.png}-en.png" "cat"
