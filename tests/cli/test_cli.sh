#!/usr/bin/env bash
# quillaby-cli against the fake photo service, with no X server:
#  (a) two texts: the first is searched, the second queued and searched in
#      the same run; the log on standard output, only the summary line on
#      standard error (not a terminal), exit status 0;
#  (b) settings from --settings FILE; an answer the program cannot use: error
#      report, exit status 1;
#  (c) usage errors exit with 2; --help and --version;
#  (d) Ctrl-C during a transfer: it finishes, nothing new starts, exit 130;
#  (e) a second Ctrl-C ends at once and leaves no partial file;
#  (f) on a terminal, a progress bar on standard error;
#  (g) --verify lists a deleted and a truncated file, exits with 1, and the
#      next run of their search fetches both again;
#  (h) a video that every route answers with an HTML page: nothing kept, one
#      refusal, exit status 1.
source "$(dirname "$0")/../gui/lib.sh"
unset DISPLAY WAYLAND_DISPLAY

cli=$QUILLABY_BUILD_DIR/quillaby-cli
[[ -x $cli ]] || fail "$cli is not built"
out=$scratch/stdout
err=$scratch/stderr

# run_cli ARG...: runs quillaby-cli in the working folder; sets $status.
run_cli() {
  status=0
  (cd "$workdir" && timeout 120 "$cli" "$@") >"$out" 2>"$err" || status=$?
}

# --- (a) -------------------------------------------------------------------------
start_fake_service --photos 25 --per-page 20 --no-compress
write_settings make_folder=1
mkdir -p "$workdir/download"
run_cli --mode search 猫 犬
((status == 0)) || fail "(a) exit status $status"
[[ $(head -n 4 "$out") == $'enc_tag%E7%8C%AB\ntag猫\n猫をダウンロードします。\n犬をキューに入れます。' ]] ||
  fail "(a) standard output begins with: $(head -n 4 "$out")"
(($(count_of "1個目のキューを処理します。。") == 1)) || fail "(a) the queued text was not searched"
[[ $(tail -n 1 "$out") == "終わりました。" ]] || fail "(a) the run did not end"
# Standard error is not a terminal: it holds no bar, only the run's summary.
[[ $(wc -l <"$err") == 1 && $(cat "$err") =~ ^50件保存、0件失敗、0件は保存済み、0件拒否\ ·\ [0-9.]+\ [kMG]?B、[0-9]+秒$ ]] ||
  fail "(a) standard error holds more than the summary: $(cat "$err")"
for folder in 猫 犬; do
  (($(find "$workdir/download/$folder" -name '*_o.jpg' | wc -l) == 25)) ||
    fail "(a) $folder: $(ls "$workdir/download/$folder" | wc -l) files"
done
# Searched in the order given, each over both pages.
[[ $(grep -o -e 'text=%E7%8C%AB&' -e 'text=%E7%8A%AC&' "$scratch/requests" | uniq | tr '\n' ' ') == \
  "text=%E7%8C%AB& text=%E7%8A%AC& " ]] || fail "(a) search order: $(grep '^/services' "$scratch/requests")"

# --- (g) -------------------------------------------------------------------------
run_cli --verify
((status == 0)) || fail "(g) verify of whole files: exit status $status"
[[ ! -s $out ]] || fail "(g) verify of whole files printed: $(cat "$out")"
[[ $(tail -n 1 "$err") == "50 files checked, 0 missing, 0 changed" ]] || fail "(g) counts: $(cat "$err")"
lost=$(find "$workdir/download/猫" -name '*_o.jpg' | sort | head -n 1)
cut=$(find "$workdir/download/犬" -name '*_o.jpg' | sort | head -n 1)
whole=$(md5sum <"$cut")
rm "$lost"
truncate -s 100 "$cut"
run_cli --verify
((status == 1)) || fail "(g) verify of damaged files: exit status $status"
[[ $(sort "$out") == "$(printf 'changed: %s\nmissing: %s' "${cut#"$workdir/"}" "${lost#"$workdir/"}" |
  sed 's|: |: ./|')" ]] || fail "(g) verify listed: $(cat "$out")"
[[ $(tail -n 1 "$err") == "50 files checked, 1 missing, 1 changed" ]] || fail "(g) counts: $(cat "$err")"
run_cli --mode search 猫 犬
((status == 0)) || fail "(g) the run after verify: exit status $status"
[[ -f $lost && $(md5sum <"$cut") == "$whole" ]] || fail "(g) the damaged files were not fetched again"
run_cli --verify
((status == 0)) || fail "(g) verify after the run: exit status $status"

# --- (b) -------------------------------------------------------------------------
# The settings come from a file named with --settings this time, its value
# given apart and then joined with "=" (the text first, the options after it).
start_fake_service --photos 3 --stat-fail --no-compress
write_settings make_folder=1
mv "$workdir/setting.ini" "$scratch/other.ini"
for form in apart joined; do
  : >"$scratch/requests"
  if [[ $form == apart ]]; then
    run_cli --settings "$scratch/other.ini" --mode tag 猫
  else
    run_cli 猫 --settings="$scratch/other.ini" --mode=tag
  fi
  ((status == 1)) || fail "(b) $form: exit status $status"
  grep -q '^/services/rest/.*&tags=%E7%8C%AB&' "$scratch/requests" ||
    fail "(b) $form: the service named in --settings was not asked for the tag"
  (($(count_of "=== エラー内容 ===") >= 1)) || fail "(b) $form: no error report"
  [[ $(tail -n 1 "$out") == "終わりました。" ]] || fail "(b) $form: the run did not end"
done

# --- (c) -------------------------------------------------------------------------
# ARGUMENTS|the problem told on standard error
while IFS='|' read -r args problem; do
  # shellcheck disable=SC2086
  run_cli $args </dev/null
  ((status == 2)) || fail "(c) '$args': exit status $status"
  [[ $(head -n 1 "$err") == "quillaby-cli: $problem" ]] || fail "(c) '$args': $(cat "$err")"
  grep -q "quillaby-cli --help" "$err" || fail "(c) '$args': no hint on standard error"
done <<'CASES'
|nothing to search for
--mode|--mode needs a value
猫 --settings|--settings needs a value
--mode cats 猫|unknown mode 'cats' (user, search, tag or place)
--mode=cats 猫|unknown mode 'cats' (user, search, tag or place)
--bogus 猫|unknown option --bogus
--bogus=1 猫|unknown option --bogus=1
--full=yes 猫|unknown option --full=yes
-x 猫|unknown option -x
--prepare 猫|--prepare takes no TEXT_OR_ADDRESS
--settings /nonexistent/setting.ini 猫|/nonexistent/setting.ini: no such settings file
--settings=/nonexistent/setting.ini 猫|/nonexistent/setting.ini: no such settings file
CASES
run_cli --help
((status == 0)) && grep -q '^Usage: quillaby-cli' "$out" || fail "(c) --help"
run_cli --version
version=$("$QUILLABY_BUILD_DIR/quillaby" --version)
((status == 0)) && [[ $(cat "$out") == "quillaby-cli ${version#quillaby }" ]] ||
  fail "(c) --version: $(cat "$out") beside $version"

# --- (d) and (e): a slow transfer ------------------------------------------------
# Three photos of 4 pieces of 64 KiB each, with a pause between pieces.
# interrupt_during_transfer SIGNALS SLOW_MS: starts a search, sends SIGINT
# SIGNALS times once the first image is being fetched; sets $status and
# $elapsed_ms.
interrupt_during_transfer() {
  start_fake_service --photos 3 --image-bytes 262144 --slow-ms "$2" --no-compress
  write_settings make_folder=1
  rm -rf "$workdir/download"
  mkdir -p "$workdir/download"
  # A background job of a script starts with SIGINT ignored; a terminal's
  # Ctrl-C reaches a program that handles it by default.
  (cd "$workdir" && exec env --default-signal=INT "$cli" --mode search 猫) >"$out" 2>"$err" &
  local pid=$!
  wait_for 30 grep -q '^/img/' "$scratch/requests" || fail "no transfer started"
  local started=$(date +%s%N)
  local k
  for ((k = 0; k < $1; ++k)); do
    kill -INT "$pid"
    sleep 0.2
  done
  wait_for 60 eval '! kill -0 '"$pid"' 2>/dev/null' || fail "quillaby-cli did not end"
  status=0
  wait "$pid" || status=$?
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))
}

interrupt_during_transfer 1 700
((status == 130)) || fail "(d) exit status $status"
# The three photos' transfers were under way together (up to 8 run at once):
# each finishes and is saved, and nothing new is asked for.
for id in 10001 10002 10003; do
  file=$workdir/download/猫/${id}_o.jpg
  [[ -f $file ]] && (($(stat -c %s "$file") == 262144)) || fail "(d) the transfer of $id did not finish"
done
(($(grep -c '^/img/' "$scratch/requests") == 3 && $(grep -c '^/services/' "$scratch/requests") == 1)) ||
  fail "(d) more was fetched after Ctrl-C: $(cat "$scratch/requests")"
[[ $(tail -n 1 "$out") == "終わりました。" ]] || fail "(d) the run did not end"
[[ -z $(find "$workdir/download" -name '*.part') ]] || fail "(d) a partial file is left"

interrupt_during_transfer 2 3000
((status == 130)) || fail "(e) exit status $status"
((elapsed_ms < 3000)) || fail "(e) took $elapsed_ms ms to end"
[[ -z $(find "$workdir/download" -type f) ]] || fail "(e) files left: $(find "$workdir/download" -type f)"

# --- (f) -------------------------------------------------------------------------
start_fake_service --photos 3 --no-compress
write_settings make_folder=1
mkdir -p "$workdir/download"
# script(1) gives the program a terminal; standard output goes to a file.
(cd "$workdir" && timeout 60 script -qec "'$cli' --mode search 鳥 >'$out'" /dev/null) >"$err" ||
  fail "(f) quillaby-cli failed on a terminal: $(cat "$err")"
bar_lines=$(tr '\r' '\n' <"$err")
grep -q '^\[####################\] 3 / 3  1ページ目  鳥' <<<"$bar_lines" ||
  fail "(f) no full progress bar on the terminal: $(tr '\r' '\n' <"$err" | cat -v)"
[[ $(tail -n 1 "$out") == "終わりました。" ]] || fail "(f) the run did not end"
! grep -q '\[#' "$out" || fail "(f) the bar went to standard output"

# --- (h) -------------------------------------------------------------------------
start_fake_service --photos 1 --video-every 1 --video-html --image-bytes 30000 --sizes , --no-compress
write_settings make_folder=1
rm -rf "$workdir/download"
mkdir -p "$workdir/download"
run_cli --mode search 魚
((status == 1)) || fail "(h) exit status $status"
(($(count_of "$service_base/video_download.gne?id=10001:動画ではないので保存しません。") == 1)) ||
  fail "(h) no single refusal: $(cat "$out")"
(($(count_of "=== エラー内容 ===") == 0)) || fail "(h) an error report besides the refusal"
[[ -z $(find "$workdir/download" -type f) ]] || fail "(h) files left: $(find "$workdir/download" -type f)"
[[ $(tail -n 1 "$out") == "終わりました。" ]] || fail "(h) the run did not end"
echo PASS
