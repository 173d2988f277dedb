#!/usr/bin/env bash
# The progress as the window shows it: the title's percentage rises step by
# step while one long transfer streams in (a photo of 20 slow pieces, about
# 3 s), and the request's row reads 1 / 1, done, when the search has ended;
# the info bar then tells the end, with Open folder.
source "$(dirname "$0")/lib.sh"

start_x
start_fake_service --photos 1 --image-bytes 1310720 --slow-ms 150
write_settings radio_check=1 make_folder=0
start_app

gauge() { xdotool getwindowname "$frame"; }
empty=$(gauge)

type_into_input "猫"
press 開始 "push button"
wait_for 30 grep -q '^/img/' "$scratch/requests" || fail "the image was not requested"

# Sampled while the transfer lasts: each new picture is a move.
declare -A seen=()
for ((k = 0; k < 40; ++k)); do
  (($(count_of "終わりました。") == 0)) || break
  picture=$(gauge)
  [[ $picture == "$empty" ]] || seen[$picture]=1
  [[ $picture == Quillaby || $picture == "["*"%] 猫 — Quillaby" ]] || fail "the title reads '$picture'"
  sleep 0.25
done
((${#seen[@]} >= 3)) || fail "the gauge moved ${#seen[@]} times during a 3 s transfer"

wait_for 30 eval '(($(count_of "終わりました。") == 1))' || fail "the run did not end"
[[ -f $workdir/download/10001_o.jpg ]] || fail "the photo was not saved: $(ls -R "$workdir")"
row_done() { ui_grep "cells $name_list" -q $'^完了\t猫\t検索\t[0-9]*\t1 / 1\t'; }
wait_for 10 row_done || fail "the row after the search: $(ui cells "$name_list")"
[[ $(gauge) == Quillaby ]] || fail "the title after the search: $(gauge)"
# The end in the info bar, with a way to the files.
end_told() { ui_grep labels -qE '^[0-9]+ 件保存、[0-9]+ 件失敗、[0-9]+ 件は既存 · [0-9.]+ [KM]B を [0-9]+ 秒で$'; }
wait_for 10 end_told ||
  fail "no end of the run in the info bar: $(ui labels)"
ui has フォルダーを開く "push button" || fail "the info bar has no Open folder"
close_app
echo "ok"
