#!/usr/bin/env bash
# quillaby-cli --set, with no X server:
#  (a) a commented UTF-16 (and a CP932) file keeps every byte but the values
#      set, several --set written at once, a missing section added;
#  (b) a bad value, an unknown key or a malformed assignment: exit 2, a
#      message naming it, the file untouched, even beside good --set;
#  (c) --workdir and --settings choose the file; a new folder gets the
#      example file with the value set.
source "$(dirname "$0")/../gui/lib.sh"
unset DISPLAY WAYLAND_DISPLAY

cli=$QUILLABY_BUILD_DIR/quillaby-cli
[[ -x $cli ]] || fail "$cli is not built"
example=${QUILLABY_SOURCE_DIR:?}/config/setting.ini.example
ini=$workdir/setting.ini

# encode ENCODING < UTF-8 text with LF: the bytes a Windows editor saves.
encode() {
  case $1 in
    UTF-16LE) printf '\xff\xfe' && sed 's/$/\r/' | iconv -f UTF-8 -t UTF-16LE ;;
    CP932) sed 's/$/\r/' | iconv -f UTF-8 -t CP932 ;;
  esac
}

run_cli() {
  status=0
  (cd "$workdir" && timeout 60 "$cli" "$@") >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
}

# --- (a) ---------------------------------------------------------------------
{ echo "# 日本語の設定ファイル"; cat "$example"; } >"$scratch/before.txt"
sed -e 's|^api =$|api = ABC%%1|' -e 's|^sort = 0$|sort = 4|' "$scratch/before.txt" >"$scratch/after.txt"
printf '\n[advanced]\nconnections = 3\n' >>"$scratch/after.txt"
for encoding in UTF-16LE CP932; do
  encode $encoding <"$scratch/before.txt" >"$ini"
  run_cli --set api=ABC%1 --set sort=4 --set advanced.connections=3
  ((status == 0)) || fail "(a) $encoding: exit status $status: $(cat "$scratch/stderr")"
  encode $encoding <"$scratch/after.txt" >"$scratch/expected"
  cmp "$ini" "$scratch/expected" >&2 || fail "(a) $encoding: the file is not the original with the values set"
  # Setting the same values again writes nothing at all.
  before=$(stat -c %i "$ini")
  run_cli --set api=ABC%1 --set sort=4
  ((status == 0)) && [[ $(stat -c %i "$ini") == "$before" ]] || fail "(a) $encoding: unchanged values were written"
done

# --- (b) ---------------------------------------------------------------------
cp "$ini" "$scratch/kept"
for bad in sort=9 advanced.connections=0 advanced.retry_wait=x nosuch=1 advanced.api=K api \
  6k=x advanced.metadata=jpeg advanced.language=fr advanced.incremental=2; do
  run_cli --set api=GOOD --set "$bad"
  ((status == 2)) || fail "(b) --set $bad: exit status $status"
  name=${bad%%=*}
  grep -qF -- "${name#advanced.}" "$scratch/stderr" || fail "(b) --set $bad: the message does not name it: $(cat "$scratch/stderr")"
  cmp -s "$ini" "$scratch/kept" || fail "(b) --set $bad changed the file"
done

# --- (c) ---------------------------------------------------------------------
run_cli --workdir "$scratch/new" --set make_folder=0
((status == 0)) || fail "(c) --workdir: exit status $status: $(cat "$scratch/stderr")"
diff <(sed 's|^make_folder = 1$|make_folder = 0|' "$example") "$scratch/new/setting.ini" >&2 ||
  fail "(c) the new folder's file is not the example with make_folder = 0"
[[ -f $scratch/new/hash.db ]] || fail "(c) the new folder was not prepared"

printf '[config]\napi = OLD\n' >"$scratch/other.ini"
run_cli --settings "$scratch/other.ini" --set api=NEW
((status == 0)) || fail "(c) --settings: exit status $status"
[[ $(cat "$scratch/other.ini") == $'[config]\napi = NEW' ]] || fail "(c) --settings: $(cat "$scratch/other.ini")"
cmp -s "$ini" "$scratch/kept" || fail "(c) --settings changed ./setting.ini"
echo "ok"
