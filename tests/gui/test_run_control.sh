#!/usr/bin/env bash
# Run control in the real window against the fake photo service:
#  (a) search mode, 猫 typed and started: the photos are saved, and the log and
#      standard output run from "猫をダウンロードします。" to "終わりました。";
#  (b) a search-page address pasted with the Paste button reaches the service
#      as its encoded text;
#  (c) Start during a slow run queues the typed text, which the same run then
#      searches;
#  (d) Stop during a slow run: the transfers under way are finished and end
#      the search, no further page or photo is requested, and the run
#      finishes.
source "$(dirname "$0")/lib.sh"

start_x

# ended N: the program has logged "終わりました。" N times.
ended() { (($(count_of "終わりました。") >= $1)); }
# transferring: the service has been asked for an image.
transferring() { grep -q '^/img/' "$scratch/requests"; }
# The search requests the service received, in order.
searches() { grep '^/services/rest/' "$scratch/requests" || true; }
# Standard output without the Start path's two debugging lines ("enc_tag..."
# and "tag..."): the lines the log shows too.
logged_lines() { grep -v -e '^enc_tag' -e '^tag' "$scratch/stdout" || true; }
# line_no TEXT: the number of the first line of standard output equal to TEXT.
line_no() { grep -nxF -- "$1" "$scratch/stdout" | head -n 1 | cut -d: -f1; }
# Every part starts with an empty download folder.
fresh_download_folder() {
  rm -rf "$workdir/download"
  mkdir -p "$workdir/download"
}

# --- (a) and (b): a quick service with three photos ----------------------------
fresh_download_folder
start_fake_service --photos 3 --no-compress
write_settings radio_check=0 make_folder=1
start_app

press "検索(S)" "radio button"
type_into_input "猫"
press 開始 "push button"
wait_for 30 ended 1 || fail "(a) the run did not end"

for id in 10001 10002 10003; do
  file=$workdir/download/猫/${id}_o.jpg
  [[ -f $file ]] || fail "(a) $file was not saved"
  (($(stat -c %s "$file") == 204800)) || fail "(a) $file has $(stat -c %s "$file") bytes"
done
[[ $(head -n 3 "$scratch/stdout") == $'enc_tag%E7%8C%AB\ntag猫\n猫をダウンロードします。' ]] ||
  fail "(a) standard output begins with: $(head -n 3 "$scratch/stdout")"
[[ $(tail -n 1 "$scratch/stdout") == "終わりました。" ]] || fail "(a) standard output does not end the run"
searches | grep -qF -- "&text=%E7%8C%AB&" || fail "(a) no search for text=%E7%8C%AB"
# The log shows exactly what standard output got, from the start line to the end.
log=$(log_text)
[[ $log == "$(logged_lines)" ]] || fail "(a) the log differs from standard output: $log"
[[ $(head -n 1 <<<"$log") == "猫をダウンロードします。" ]] || fail "(a) the log begins with: $(head -n 1 <<<"$log")"

address="https://www.flickr.com/search/?text=%E7%8C%AB"
printf '%s' "$address" | xclip -selection clipboard >/dev/null 2>&1
press 貼る "push button"
wait_for 30 ended 2 || fail "(b) the run did not end"
(($(count_of "${address}をダウンロードします。") == 1)) || fail "(b) the pasted address was not started"
(($(searches | grep -cF -- "&text=%E7%8C%AB&") == 2)) ||
  fail "(b) the service did not see text=%E7%8C%AB again: $(searches)"
# The search name is the decoded text: the same sub-folder, whose photos are
# already there.
(($(count_of "./download/猫/10001_o.jpg重複をスルーします。") == 1)) ||
  fail "(b) the photos were not looked for in the folder 猫"
close_app

# --- (c) Start during a slow run -------------------------------------------------
# One photo whose transfer pauses 2 s halfway.
fresh_download_folder
start_fake_service --photos 1 --image-bytes 100000 --slow-ms 2000 --no-compress
write_settings radio_check=1 make_folder=1
start_app

type_into_input "猫"
press 開始 "push button"
wait_for 20 transferring || fail "(c) the first search fetched nothing"
type_into_input "犬"
press 開始 "push button"
wait_for 30 ended 1 || fail "(c) the run did not end"

(($(count_of "犬をキューに入れます。") == 1)) || fail "(c) 犬 was not queued"
previous=0
for line in "猫をダウンロードします。" "犬をキューに入れます。" "1個のキューを処理します。。" \
  "1個目のキューを処理します。。" "終わりました。"; do
  n=$(line_no "$line")
  [[ -n $n ]] || fail "(c) no line '$line'"
  ((n > previous)) || fail "(c) '$line' is out of order"
  previous=$n
done
[[ $(tail -n 1 "$scratch/stdout") == "終わりました。" ]] || fail "(c) the run did not end last"
(($(count_of "終わりました。") == 1)) || fail "(c) the queued text was searched in a run of its own"
searches | head -n 1 | grep -qF -- "&text=%E7%8C%AB&" || fail "(c) the first search was not 猫: $(searches)"
searches | sed -n 2p | grep -qF -- "&text=%E7%8A%AC&" || fail "(c) the queued 犬 was not searched: $(searches)"
[[ -f $workdir/download/犬/10001_o.jpg ]] || fail "(c) the queued search saved nothing"
close_app

# --- (d) Stop during a slow run ------------------------------------------------
# 21 photos at 20 a page: without Stop, page 2 would follow.
fresh_download_folder
start_fake_service --photos 21 --per-page 20 --image-bytes 100000 --slow-ms 2000 --no-compress
write_settings radio_check=1 make_folder=0
start_app

type_into_input "猫"
press 開始 "push button"
wait_for 20 transferring || fail "(d) the search fetched nothing"
press 停止 "push button"
wait_for 30 ended 1 || fail "(d) the run did not end"

[[ $(tail -n 1 "$scratch/stdout") == "終わりました。" ]] || fail "(d) the run did not end last"
[[ $(searches) == *"&page=1" && $(searches | wc -l) == 1 ]] || fail "(d) pages requested: $(searches)"
# The first 8 photos (the default number of transfers at once) were in
# flight, each piece of their bodies 2 s apart; Stop ends them, keeps none
# of them and leaves no temporary, and no other is requested.
(($(grep -c '^/img/' "$scratch/requests") == 8)) ||
  fail "(d) photos requested: $(grep '^/img/' "$scratch/requests")"
for id in 10001 10002 10003 10004 10005 10006 10007 10008; do
  [[ ! -e $workdir/download/${id}_o.jpg ]] || fail "(d) the stopped transfer of $id was kept"
done
[[ ! -e $workdir/download/10009_o.jpg ]] || fail "(d) a photo after those in flight was saved"
[[ -z $(find "$workdir/download" -type f) ]] || fail "(d) left behind: $(find "$workdir/download" -type f)"
close_app
echo "ok"
