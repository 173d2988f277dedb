#!/usr/bin/env bash
# The window's keys, pressed with the focus in the field as a person would:
#  (a) Alt+U, Alt+P and Alt+S pick their modes;
#  (b) Ctrl+Shift+V pastes (the clipboard's text is searched), and Esc stops
#      the run: the page that then arrives is not read;
#  (c) Ctrl+O asks the desktop to open the absolute download folder;
#  (d) Ctrl+? shows the list of keys, F10 opens the menu;
#  (e) Ctrl+W closes the window, like Ctrl+Q, with status 0.
source "$(dirname "$0")/lib.sh"

start_x
opener_stand_in
start_service hold
write_settings radio_check=2 make_folder=0
start_app

# key_in_field KEY: KEY pressed with the focus in the field.
key_in_field() {
  focus "$name_input"
  xdotool key --clearmodifiers "$1"
}

# --- (a) ---------------------------------------------------------------------
for row in "alt+u|ユーザー画像(U)" "alt+p|地名(P)" "alt+s|検索(S)"; do
  key_in_field "${row%|*}"
  wait_for 10 ui checked "${row#*|}" || fail "(a) ${row%|*} did not pick ${row#*|}"
done

# --- (b) ---------------------------------------------------------------------
printf '%s' "猫" | xclip -selection clipboard >/dev/null 2>&1
key_in_field ctrl+shift+v
searched() { grep -q '^/services/rest/.*&text=%E7%8C%AB' "$scratch/requests"; }
wait_for 20 searched || fail "(b) Ctrl+Shift+V did not start a search for the clipboard's text: $(cat "$scratch/requests")"
wait_for 10 ui enabled 停止 "push button" || fail "(b) Stop cannot be pressed during the run"
key_in_field Escape
touch "$scratch/release"
wait_for 30 eval '(($(count_of "終わりました。") == 1))' || fail "(b) the run did not end after Esc"
! grep -q '^画像総数' "$scratch/stdout" || fail "(b) Esc did not stop: the page was read"
(($(count_of "猫をダウンロードします。") == 1)) || fail "(b) the pasted text was not started"

# --- (c) ---------------------------------------------------------------------
key_in_field ctrl+o
wait_for 10 opened "$workdir/download" ||
  fail "(c) Ctrl+O did not open $workdir/download; asked: $(cat "$scratch/opened" 2>/dev/null)"

# --- (d) ---------------------------------------------------------------------
key_in_field ctrl+question
keys_listed() { ui_grep labels -qF "Ctrl+Shift+V: 貼る"; }
wait_for 10 has_dialog || fail "(d) Ctrl+? opened no window"
wait_for 10 keys_listed || fail "(d) the window does not list the keys: $(ui labels)"
xdotool windowfocus --sync "$(dialog_id)" 2>/dev/null || true
xdotool key --clearmodifiers Return
wait_for 10 eval '! has_dialog' || fail "(d) the list of keys stayed open"

key_in_field F10
wait_for 10 ui has "設定…" "menu item" || fail "(d) F10 did not open the menu"
ui has "閉じる" "menu item" || fail "(d) the menu F10 opened has no Close"
xdotool key --clearmodifiers Escape
wait_for 10 eval '! ui has "設定…" "menu item"' || fail "(d) Escape did not close the menu"

# --- (e) ---------------------------------------------------------------------
key_in_field ctrl+w
wait_exit 30
((exit_status == 0)) || fail "(e) Ctrl+W: exit status $exit_status"
echo "ok"
