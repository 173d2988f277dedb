#!/usr/bin/env bash
# The browsable copy from the window:
#  (a) while a run is under way, the menu cannot start a build;
#  (b) after a run that saved photos with their JSON, the info bar's button
#      builds the download folder's site on the worker: the log tells it,
#      index.html appears, and the info bar says so with an Open button;
#  (c) the menu item builds it again from nothing.
source "$(dirname "$0")/lib.sh"

start_x
# The settings pointing at the service started last, the photos' JSON
# written beside them.
settings_with_json() {
  write_settings radio_check=1 make_folder=0
  # write_settings ends the file in its [advanced] section.
  echo 'metadata = json' >>"$workdir/setting.ini"
}
# --- (a) ---------------------------------------------------------------------
start_service hold
settings_with_json
start_app
name_build=閲覧用サイトを作る
type_into_input "猫"
press 開始 "push button"
wait_for 20 grep -q '^/services/rest/' "$scratch/requests" || fail "(a) the search did not start"
press メニュー "push button"
wait_for 10 ui has "$name_build" "menu item" || fail "(a) the menu has no '$name_build'"
! ui enabled "$name_build" "menu item" || fail "(a) '$name_build' can be chosen during a run"
xdotool key --clearmodifiers Escape
touch "$scratch/release"
wait_for 30 eval '(($(count_of "終わりました。") == 1))' || fail "(a) the run did not end"

# --- (b) ---------------------------------------------------------------------
start_fake_service --photos 2
settings_with_json
press 開始 "push button"
wait_for 60 eval '(($(count_of "終わりました。") == 2))' || fail "(b) the run did not end"
download=$workdir/download
ls "$download"/*.json >/dev/null 2>&1 || fail "(b) no sidecars were written: $(ls -R "$workdir")"
[[ ! -e $download/index.html ]] || fail "(b) a site was there before it was asked for"
wait_for 10 ui has "$name_build" "push button" || fail "(b) the info bar offers no build: $(ui labels)"
press "$name_build" "push button"
built() {
  (($(count_of "終わりました。") == 3)) && [[ -f $download/index.html ]]
}
wait_for 120 built || fail "(b) no index.html after the build: $(ls -R "$download")"
[[ -d $download/site ]] || fail "(b) the site's pages are missing: $(ls "$download")"
(($(count_of "$download の閲覧用サイトを作ります。") == 1)) || fail "(b) the log did not tell the build"
grep -qF "サイトを作りました: $download/index.html" "$scratch/stdout" || fail "(b) the log did not tell the site made"
done_told() { ui_grep labels -qxF "閲覧用サイトができました: $download/index.html"; }
wait_for 10 done_told || fail "(b) the info bar does not tell the end: $(ui labels)"
ui has 開く "push button" || fail "(b) the info bar has no Open"
ui enabled 開く "push button" || fail "(b) Open cannot be pressed"

# --- (c) ---------------------------------------------------------------------
rm -rf "$download/index.html" "$download/site"
# The field's list of past inputs may be open over the window, holding
# the pointer: a click on the list of requests closes it.
click 400 400
press メニュー "push button"
wait_for 10 ui enabled "$name_build" "menu item" || fail "(c) '$name_build' cannot be chosen when idle"
press "$name_build" "menu item"
rebuilt() {
  (($(count_of "終わりました。") == 4)) && [[ -f $download/index.html && -d $download/site ]]
}
wait_for 120 rebuilt || fail "(c) the menu built no site: $(ls -R "$download")"
wait_for 10 done_told || fail "(c) the info bar does not tell the end: $(ui labels)"
close_app
echo "ok"
