#!/usr/bin/env bash
# Closing the window while a search waits for its page, with Close or with the
# close box: the window goes at once, the process waits for the worker, the
# search stops at its next check instead of carrying on, and the process then
# exits with status 0, the worker's last lines still on standard output.
source "$(dirname "$0")/lib.sh"

send=$QUILLABY_BUILD_DIR/send_wm_delete
[[ -x $send ]] || fail "$send is not built"

start_x
start_service hold
write_settings radio_check=1 make_folder=0

frame_gone() { ! has_frame; }
for how in button close_box; do
  rm -f "$scratch/release"
  : >"$scratch/requests"
  # No history: the field's completion offers nothing over the window.
  rm -f "$XDG_CONFIG_HOME/quillaby/window.conf"
  start_app
  focus "$name_input"
  xdotool type --delay 50 "猫"
  press 開始 "push button"
  wait_for 30 test -s "$scratch/requests" || fail "$how: the search was not requested"

  if [[ $how == button ]]; then
    press_close
  else
    "$send" "$frame" || fail "could not send WM_DELETE_WINDOW"
  fi
  wait_for 20 frame_gone || fail "$how: the window stayed"
  # The page is still held back, so the worker is still running: the process
  # must be waiting for it.
  kill -0 "$app_pid" 2>/dev/null || fail "$how: the process ended before its worker"

  touch "$scratch/release"
  wait_exit 30
  ((exit_status == 0)) || fail "$how: exit status $exit_status"
  (($(count_of "終わりました。") == 1)) || fail "$how: the worker's last line is missing"
  # Stopped at the check after the page arrived: the page was not read.
  ! grep -q '^画像総数' "$scratch/stdout" || fail "$how: the search carried on after closing"
  (($(wc -l <"$scratch/requests") == 1)) || fail "$how: more requests: $(cat "$scratch/requests")"
done
echo "ok"
