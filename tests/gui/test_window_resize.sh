#!/usr/bin/env bash
# A window that grows: it opens at 500x400; resized to 900x700 the log takes
# the new room and the gauge moves with the log's right edge; the size is
# restored at the next start.
source "$(dirname "$0")/lib.sh"

start_x
# A broken file: its report fills the log with text to select.
printf '[config]\ndown_folder = ./x/\n' >"$workdir/setting.ini"
start_app
wait_for 20 has_lines "$scratch/stdout" 4 || fail "no settings report"

frame_size() { xdotool getwindowgeometry "$frame" | sed -n 's/.*Geometry: //p'; }
[[ $(frame_size) == 500x400 ]] || fail "the window opened at $(frame_size)"
import -window "$frame" "$scratch/small.png"

# in_log X Y: a click at X,Y lands in the log (select all there takes the log).
in_log() {
  printf 'stale' | xclip -selection primary 2>/dev/null
  click "$1" "$2"
  xdotool key ctrl+a
  wait_for 3 eval '[[ $(primary_text) == "=== エラー内容 ==="* ]]'
}
click 160 45 # the input field, empty
! in_log 400 300 || fail "at 500x400 the log reaches x 400"

xdotool windowsize "$frame" 900 700
wait_for 10 eval '[[ $(frame_size) == 900x700 ]]' || fail "the window is $(frame_size), not 900x700"
in_log 400 300 || fail "at 900x700 the log does not reach x 400"
in_log 700 640 || fail "at 900x700 the log does not reach its new corner"
# The gauge sits right of the log as before, 400 pixels further right.
import -window "$frame" "$scratch/big.png"
convert "$scratch/small.png" -crop 165x20+320+150 +repage "$scratch/gauge_small.png"
convert "$scratch/big.png" -crop 165x20+720+150 +repage "$scratch/gauge_big.png"
differ=$(compare -metric AE "$scratch/gauge_small.png" "$scratch/gauge_big.png" null: 2>&1 || true)
[[ $differ == 0 ]] || fail "the gauge did not follow the log ($differ pixels differ)"

close_app
start_app
wait_for 10 eval '[[ $(frame_size) == 900x700 ]]' || fail "the next start opened at $(frame_size)"
close_app
echo "ok"
