#!/usr/bin/env bash
# quillaby-cli --verify over the account's backup, signed in to the fake
# service: every file the catalogue names is read back, then the backup is
# compared with what the account holds (backup-report.json).
#  (a) right after a whole backup: nothing listed, the report complete,
#      exit 0;
#  (b) a photostream file deleted: it is listed, the report names its
#      photo, exit 1;
#  (c) the next run fetches it again, and the check exits 0 again;
#  (d) an album's entry deleted, every catalogued file whole: nothing listed,
#      but the album is short, exit 1.
source "$(dirname "$0")/../gui/lib.sh"
source "$(dirname "$0")/sign_in_lib.sh"
no_desktop_session
account=$workdir/download/fake_user
report=$account/backup-report.json
lost=10003_o.jpg

# complete_is WORD: the report's "complete" member is WORD (true or false).
complete_is() {
  grep -qx "  \"complete\": $1," "$report"
}

# damaged_listed: the check's lines of files missing or changed, one a line.
damaged_listed() {
  grep -E '^(missing|changed): ' "$out" || true
}

# checked_is MISSING: the counts line of the check, every file but MISSING whole.
checked_is() {
  [[ $(tail -n 1 "$err") =~ ^[1-9][0-9]*\ files\ checked,\ $1\ missing,\ 0\ changed$ ]]
}

start_fake_service --photos 12 --account-albums 2 --require-signatures --no-compress
settings_for_sign_in
sign_in '123-456-789'
((status == 0)) || fail "signing in: exit status $status: $(cat "$err")"
run_cli --mode user me
((status == 0)) || fail "the backup: exit status $status: $(tail -n 5 "$out")"
[[ -f $account/$lost ]] || fail "the backup lacks $lost: $(ls "$account")"

# --- (a) -------------------------------------------------------------------------
run_cli --verify
((status == 0)) || fail "(a) exit status $status: $(tail -n 5 "$err")"
[[ -z $(damaged_listed) ]] || fail "(a) listed: $(damaged_listed)"
checked_is 0 || fail "(a) counts: $(cat "$err")"
complete_is true || fail "(a) the report: $(cat "$report")"

# --- (b) -------------------------------------------------------------------------
rm "$account/$lost"
run_cli --verify
((status == 1)) || fail "(b) exit status $status"
[[ $(damaged_listed) == "missing: ./download/fake_user/$lost" ]] || fail "(b) listed: $(damaged_listed)"
checked_is 1 || fail "(b) counts: $(cat "$err")"
complete_is false || fail "(b) the report: $(cat "$report")"
grep -q "\"id\": \"10003\"" "$report" || fail "(b) the report does not name 10003: $(cat "$report")"

# --- (c) -------------------------------------------------------------------------
run_cli --mode user me
((status == 0)) || fail "(c) the run: exit status $status: $(tail -n 5 "$out")"
[[ -f $account/$lost ]] || fail "(c) $lost was not fetched again"
run_cli --verify
((status == 0)) || fail "(c) exit status $status: $(tail -n 5 "$err")"
[[ -z $(damaged_listed) ]] || fail "(c) listed: $(damaged_listed)"
complete_is true || fail "(c) the report: $(cat "$report")"

# --- (d) -------------------------------------------------------------------------
entry=$(find "$account/albums" -name "$lost" | sort | head -n 1)
[[ -n $entry ]] || fail "(d) no album holds $lost: $(find "$account/albums")"
rm "$entry"
run_cli --verify
((status == 1)) || fail "(d) exit status $status"
[[ -z $(damaged_listed) ]] || fail "(d) listed: $(damaged_listed)"
checked_is 0 || fail "(d) counts: $(cat "$err")"
complete_is false || fail "(d) the report: $(cat "$report")"
echo PASS
