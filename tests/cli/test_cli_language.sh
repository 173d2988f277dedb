#!/usr/bin/env bash
# The language of quillaby-cli's lines, against the fake photo service:
#  (a) LANG=C: the Japanese lines, byte for byte, an error report included;
#  (b) LANG=en_US.UTF-8 (whether or not the machine has that locale): the
#      same lines in English, one for one, with the same numbers, no
#      Japanese left, and the error still counted in the exit status;
#  (c) [advanced] language overrides the locale, either way;
#  (d) the progress bar on a terminal speaks the log's language.
source "$(dirname "$0")/../gui/lib.sh"
unset DISPLAY WAYLAND_DISPLAY

cli=$QUILLABY_BUILD_DIR/quillaby-cli
[[ -x $cli ]] || fail "$cli is not built"
out=$scratch/stdout
err=$scratch/stderr

# run_in LOCALE ARG...: quillaby-cli in a fresh download folder (and no
# catalogue of an earlier run), with LANG the
# only locale variable set; sets $status.
run_in() {
  local locale=$1
  shift
  rm -rf "$workdir/download" "$workdir/catalog.db"
  mkdir -p "$workdir/download"
  status=0
  (cd "$workdir" && timeout 120 env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$locale" "$cli" "$@") \
    >"$out" 2>"$err" || status=$?
}

start_fake_service --photos 3 --no-compress
port=${service_base##*:}
# exif = 1 with no EXIF tool anywhere: a line that is only a suffix. A bad
# [advanced] value: an error report before the search.
write_settings make_folder=1 exif=1
printf 'retries = many\n' >>"$workdir/setting.ini"

# --- (a) -------------------------------------------------------------------------
run_in C --mode search cat dog
((status == 1)) || fail "(a) exit status $status (an error was reported)"
cp "$out" "$scratch/ja.log"
# With exif = 1 the extras also ask for the place, for the EXIF tool.
search="http://127.0.0.1:PORT/services/rest/?jsoncallback=foo&format=json&method=flickr.photos.search&api_key=****&text=%s&sort=date-posted-desc&per_page=500&extras=description,date_upload,date_taken,owner_name,tags,url_sq,url_t,url_s,url_q,url_m,url_n,url_z,url_c,url_l,url_o,url_h,url_k,media,url_3k,url_4k,url_5k,url_6k,geo&page=1を取得します。"
one_search() {
  printf '1ページ目\n'
  # shellcheck disable=SC2059
  printf "$search\n" "$1"
  printf '画像総数3\n取得済み画像数0\n取得画像数3\n'
  for id in 10001 10002 10003; do
    printf 'http://127.0.0.1:PORT/img/%s_o.jpgをダウンロードします。\n' "$id"
    printf ':exif_write.exeがありません。\n:exif_write.exeがありません。\n'
  done
}
{
  printf '=== エラー内容 ===\ntype:quillaby::ParseError\n'
  printf 'error:setting.ini [advanced] retries: "many" is not a whole number from 0 to 100\n'
  printf 'エラー行番号LINE\n'
  printf 'enc_tagcat\ntagcat\ncatをダウンロードします。\ndogをキューに入れます。\n'
  one_search cat
  printf '1個のキューを処理します。。\n1個目のキューを処理します。。\n'
  one_search dog
  printf '終わりました。\n'
} >"$scratch/expected"
sed -e "s/127\.0\.0\.1:$port/127.0.0.1:PORT/g" -e 's/^エラー行番号[0-9][0-9]*$/エラー行番号LINE/' \
  "$scratch/ja.log" >"$scratch/ja.masked"
diff "$scratch/expected" "$scratch/ja.masked" >&2 || fail "(a) the Japanese lines differ (expected, then shown)"

# --- (b) -------------------------------------------------------------------------
run_in en_US.UTF-8 --mode search cat dog
((status == 1)) || fail "(b) exit status $status (an error was reported)"
cp "$out" "$scratch/en.log"
mapfile -t ja <"$scratch/ja.log"
mapfile -t en <"$scratch/en.log"
((${#ja[@]} == ${#en[@]})) || fail "(b) ${#en[@]} English lines for ${#ja[@]} Japanese"
for i in "${!ja[@]}"; do
  [[ $(grep -o '[0-9]\+' <<<"${ja[$i]}" || true) == "$(grep -o '[0-9]\+' <<<"${en[$i]}" || true)" ]] ||
    fail "(b) line $((i + 1)): '${en[$i]}' has other numbers than '${ja[$i]}'"
done
if LC_ALL=C.UTF-8 grep -nP '[\p{Han}\p{Hiragana}\p{Katakana}]' "$scratch/en.log" >&2; then
  fail "(b) Japanese left in the English lines"
fi
for line in "=== Error ===" "Downloading cat." "Queuing dog." "Page 1" "Photos in all: 3" \
  ": exif_write.exe is missing." "Queued requests to process: 1." "Processing queued request 1." \
  "Finished."; do
  (($(count_of "$line") >= 1)) || fail "(b) no line '$line'"
done
grep -qx 'Error at line [0-9]\+' "$out" || fail "(b) no 'Error at line N'"
grep -qxF "Downloading $service_base/img/10001_o.jpg." "$out" || fail "(b) no download line"

# --- (c) -------------------------------------------------------------------------
printf 'language = en\n' >>"$workdir/setting.ini"
run_in C --mode search cat dog
cmp -s "$out" "$scratch/en.log" || fail "(c) language = en under LANG=C: $(diff "$scratch/en.log" "$out")"
sed -i 's/^language = en$/language = ja/' "$workdir/setting.ini"
run_in en_US.UTF-8 --mode search cat dog
cmp -s "$out" "$scratch/ja.log" || fail "(c) language = ja under LANG=en_US.UTF-8: $(diff "$scratch/ja.log" "$out")"

# --- (d) -------------------------------------------------------------------------
write_settings make_folder=1
rm -rf "$workdir/download"
mkdir -p "$workdir/download"
(cd "$workdir" && timeout 60 env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=en_US.UTF-8 \
  script -qec "'$cli' --mode search bird >'$out'" /dev/null) >"$err" ||
  fail "(d) quillaby-cli failed on a terminal: $(cat "$err")"
grep -q '^\[####################\] 3 / 3  Page 1  bird' <<<"$(tr '\r' '\n' <"$err")" ||
  fail "(d) no English progress bar: $(tr '\r' '\n' <"$err" | cat -v)"
[[ $(tail -n 1 "$out") == "Finished." ]] || fail "(d) the run did not end in English"
echo PASS
