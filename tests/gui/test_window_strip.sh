#!/usr/bin/env bash
# The strip of recently saved images: a run saving real JPEGs shows the last
# file's name and title, and its picture; Ctrl+T hides and shows the strip,
# a narrow window hides it, and a hidden strip stays hidden at the next
# start. A run that saves only videos shows no file in it.
source "$(dirname "$0")/lib.sh"

heading=最近保存した画像
none_yet=保存した画像はまだありません。
has_label() { ui_grep labels -qxF -- "$1"; }
strip_shown() { has_label "$heading"; }
strip_hidden() { ! has_label "$heading"; }
press_keys() {
  xdotool windowfocus --sync "$frame" 2>/dev/null || true
  xdotool key --clearmodifiers "$@"
}

start_x
start_fake_service --photos 5 --sizes o --jpeg 640x480 --image-bytes 40000
write_settings radio_check=1 make_folder=0 o=1 m=0 max_size=0
start_app

wait_for 10 strip_shown || fail "no strip in a window of the first size: $(ui labels)"
has_label "$none_yet" || fail "the empty strip says: $(ui labels)"

type_into_input "猫"
xdotool key --clearmodifiers Return
wait_for 60 eval '(($(count_of "終わりました。") == 1))' || fail "the run did not end"
[[ -f $workdir/download/10005_o.jpg ]] || fail "the last photo was not saved: $(ls -R "$workdir")"
wait_for 10 has_label 10005_o.jpg || fail "the strip does not name the last file: $(ui labels)"
has_label "photo 10005" || fail "the strip does not show the last title: $(ui labels)"
has_label "$none_yet" && fail "the strip still says nothing was saved"
# The picture itself, named by its file (a label of that name is not it).
wait_for 10 ui has 10005_o.jpg || fail "no picture of the last file in the strip"

press_keys ctrl+t
wait_for 10 strip_hidden || fail "Ctrl+T did not hide the strip: $(ui labels)"
has_label 10005_o.jpg && fail "the hidden strip's name is still showing"
press_keys ctrl+t
wait_for 10 strip_shown || fail "Ctrl+T did not show the strip again"
wait_for 10 has_label 10005_o.jpg || fail "the strip shown again lost the last file: $(ui labels)"

# A narrow window leaves the list and the log the whole width.
xdotool windowsize --sync "$frame" 600 500 2>/dev/null || xdotool windowsize "$frame" 600 500
wait_for 10 strip_hidden || fail "the strip shows in a window 600 px wide"
xdotool windowsize --sync "$frame" 900 600 2>/dev/null || xdotool windowsize "$frame" 900 600
wait_for 10 strip_shown || fail "the strip did not come back at 900 px"

# Hidden, it stays hidden at the next start; Ctrl+T brings it back.
press_keys ctrl+t
wait_for 10 strip_hidden || fail "Ctrl+T did not hide the strip"
close_app
start_app
sleep 1
strip_hidden || fail "the strip hidden at the last close shows at the start"
press_keys ctrl+t
wait_for 10 strip_shown || fail "Ctrl+T did not show the strip after the start"
close_app

# Only videos: the strip names no file.
start_fake_service --photos 3 --sizes '' --video-every 1 --image-bytes 40000
rm -rf "$workdir/download"
write_settings radio_check=1 make_folder=0 o=0 m=0 max_size=0
start_app
wait_for 10 strip_shown || fail "no strip for the video run"
type_into_input "動画"
xdotool key --clearmodifiers Return
wait_for 60 eval '(($(count_of "終わりました。") == 1))' || fail "the video run did not end"
videos=$(find "$workdir/download" -name '*.mp4' | wc -l)
((videos == 3)) || fail "the video run saved $videos videos: $(ls -R "$workdir/download")"
# The timer that feeds the strip has had its turns by now.
sleep 1
has_label "$none_yet" || fail "the strip after a video run: $(ui labels)"
if ui_grep labels -q '\.mp4$'; then fail "the strip names a video: $(ui labels)"; fi
close_app
echo "ok"
