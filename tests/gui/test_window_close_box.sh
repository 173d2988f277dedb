#!/usr/bin/env bash
# The close request a window manager sends for the frame's close box
# (WM_DELETE_WINDOW) ends the program like Close does: window gone, status 0.
source "$(dirname "$0")/lib.sh"

send=$QUILLABY_BUILD_DIR/send_wm_delete
[[ -x $send ]] || fail "$send is not built"

start_x
# No setting.ini: the defaults hold and nothing is reported.
start_app

"$send" "$frame" || fail "could not send WM_DELETE_WINDOW"
wait_exit 30
((exit_status == 0)) || fail "close box: exit status $exit_status"
[[ ! -s $scratch/stdout ]] || fail "unexpected output: $(cat "$scratch/stdout")"
echo "ok"
