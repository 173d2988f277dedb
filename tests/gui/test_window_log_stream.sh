#!/usr/bin/env bash
# A stream of log lines and progress reports from eight transfers at once
# (400 small photos): the window applies them in batches a frame apart, and
# the log still shows every line standard output got, in the same order,
# ending with the run's last line.
source "$(dirname "$0")/lib.sh"

start_x
start_fake_service --photos 400 --per-page 400 --image-bytes 4096 --no-compress
write_settings radio_check=1 make_folder=0 mes_clear=0
start_app

focus "$name_input"
xdotool type --delay 50 "猫"
press 開始 "push button"
wait_for 60 eval '(($(count_of "終わりました。") == 1))' || fail "the run did not end"
(($(find "$workdir/download" -type f | wc -l) == 400)) || fail "$(find "$workdir/download" -type f | wc -l) photos saved"

# One line per photo, in the photos' order.
grep -o '/img/[0-9]*_o\.jpgをダウンロードします。$' "$scratch/stdout" | cut -d/ -f3 | cut -d_ -f1 >"$scratch/ids"
seq 10001 10400 | cmp -s - "$scratch/ids" || fail "standard output lists the photos as: $(head -c 300 "$scratch/ids")"

# The log holds exactly what standard output got, but the Start path's two
# debugging lines.
grep -v -e '^enc_tag' -e '^tag' "$scratch/stdout" >"$scratch/lines"
log_text >"$scratch/log"
cmp -s "$scratch/lines" "$scratch/log" || fail "the log differs from standard output: $(diff "$scratch/lines" "$scratch/log" | head -n 5)"
[[ $(tail -n 1 "$scratch/log") == "終わりました。" ]] || fail "the log ends with: $(tail -n 1 "$scratch/log")"
close_app
echo "ok"
