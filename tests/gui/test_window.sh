#!/usr/bin/env bash
# The real window under Xvfb: a broken setting.ini is reported at the top of
# the log and on standard output, ver (in the menu) shows the native About
# box with the version, and Close ends the program with status 0. Leaves a screenshot of the window in
# $QUILLABY_BUILD_DIR/artifacts/.
source "$(dirname "$0")/lib.sh"

start_x

# down_folder is read, then the reading stops at the missing time_fix.
printf '[config]\ndown_folder = ./x/\n' >"$workdir/setting.ini"
start_app

# --- The settings report comes first, on standard output and in the log. ---
wait_for 20 has_lines "$scratch/stdout" 4 || fail "no settings report on standard output"
mapfile -t out < <(head -n 4 "$scratch/stdout")
[[ ${out[0]} == "=== エラー内容 ===" ]] || fail "report line 1: '${out[0]}'"
[[ ${out[1]} == type:?* ]] || fail "report line 2: '${out[1]}'"
[[ ${out[2]} == error:*time_fix* ]] || fail "report line 3: '${out[2]}'"
[[ ${out[3]} =~ ^エラー行番号[0-9]+$ ]] || fail "report line 4: '${out[3]}'"

import -window "$frame" "$artifacts/window.png"
[[ $(identify -format '%wx%h' "$artifacts/window.png") == 880x600 ]] ||
  fail "the window is $(identify -format '%wx%h' "$artifacts/window.png"), not 880x600"

# Select the whole log (it lands in the PRIMARY selection) and read it back.
focus "$name_log"
xdotool key --clearmodifiers ctrl+a
log_is_selected() { [[ $(primary_text) == "=== エラー内容 ==="* ]]; }
wait_for 10 log_is_selected || fail "could not read the log; PRIMARY holds '$(primary_text)'"
mapfile -t log < <(primary_text)
for i in 0 1 2 3; do
  [[ ${log[$i]} == "${out[$i]}" ]] || fail "log line $((i + 1)) is '${log[$i]}', stdout has '${out[$i]}'"
done

# --- ver: the About box says "Quillaby ver1.0.3"; Escape closes it. ---
open_version_box
import -window root -crop 520x420+0+0 "$artifacts/version_box.png"
version_box_says "Quillaby ver1.0.3" || fail "the version box shows: $(ui labels)"

xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool key Escape
no_dialog() { ! has_dialog; }
wait_for 10 no_dialog || fail "Escape did not close the version box"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended with the version box"

# --- Close (閉じる) ends the program with status 0. ---
press_close
wait_exit 30
((exit_status == 0)) || fail "Close: exit status $exit_status"
# Nothing was logged after the report.
(($(wc -l <"$scratch/stdout") == 4)) || fail "unexpected output: $(cat "$scratch/stdout")"
echo "ok"
