#!/usr/bin/env bash
# The settings dialog in the real window, on a setting.ini saved by a Windows
# editor (UTF-16 with its mark, CRLF line breaks) and holding no API key:
#  (a) 設定… opens it, its Cancel reads キャンセル, Escape closes it, the file
#      is untouched;
#  (b) Ctrl+, opens it; OK with nothing changed leaves the file as it was,
#      byte for byte and not even rewritten;
#  (c) with no key it opens on the key field: what is typed there is written
#      by OK, every other byte kept, and the next Start uses the new key.
source "$(dirname "$0")/lib.sh"

start_x
start_service
write_settings radio_check=1
sed -i 's/^api = GUITESTKEY$/api =/' "$workdir/setting.ini"
cp "$workdir/setting.ini" "$scratch/utf8"
ini=$workdir/setting.ini
# to_windows < UTF-8 text: UTF-16LE with its byte-order mark and CRLF.
to_windows() { printf '\xff\xfe' && sed 's/$/\r/' | iconv -f UTF-8 -t UTF-16LE; }
to_windows <"$scratch/utf8" >"$ini"
cp "$ini" "$scratch/original"
start_app

dialog_id() { app_windows | grep -vx "$frame" | head -n 1; }
has_dialog() { [[ -n $(dialog_id) ]]; }
no_dialog() { ! has_dialog; }
# open_with ACTION...: runs ACTION, waits for the dialog and focuses it.
open_with() {
  "$@"
  wait_for 10 has_dialog || fail "$* opened no dialog"
  dialog=$(dialog_id)
  [[ $(xdotool getwindowname "$dialog") == 設定 ]] || fail "the dialog is titled '$(xdotool getwindowname "$dialog")'"
  xdotool windowfocus --sync "$dialog"
}
ctrl_comma() {
  focus "$name_input"
  xdotool key ctrl+comma
}

# --- (a) ---------------------------------------------------------------------
open_with open_settings_from_menu
# The toolkit's own buttons speak the program's language too.
ui has キャンセル "push button" || fail "(a) the dialog's buttons: $(ui list "push button" | cut -f2)"
xdotool key Escape
wait_for 10 no_dialog || fail "(a) Escape did not close the dialog"
cmp -s "$ini" "$scratch/original" || fail "(a) the file changed"

# --- (b) ---------------------------------------------------------------------
inode=$(stat -c %i "$ini")
open_with ctrl_comma
xdotool key Return
wait_for 10 no_dialog || fail "(b) OK did not close the dialog"
cmp "$ini" "$scratch/original" >&2 || fail "(b) OK with nothing changed changed the file"
[[ $(stat -c %i "$ini") == "$inode" ]] || fail "(b) OK with nothing changed rewrote the file"

# --- (c) ---------------------------------------------------------------------
open_with open_settings_from_menu
xdotool type --delay 50 TYPEDKEY
xdotool key Return
wait_for 10 no_dialog || fail "(c) OK did not close the dialog"
sed 's/^api =$/api = TYPEDKEY/' "$scratch/utf8" | to_windows >"$scratch/expected"
cmp "$ini" "$scratch/expected" >&2 || fail "(c) the file is not the original with the key typed"

focus "$name_input"
xdotool type --delay 50 "猫"
press 開始 "push button"
searched() { grep -q '^/services/rest/.*api_key=TYPEDKEY' "$scratch/requests"; }
wait_for 30 searched || fail "(c) the next search did not use the new key"
close_app
echo "ok"
