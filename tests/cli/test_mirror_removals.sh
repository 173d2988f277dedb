#!/usr/bin/env bash
# The account's backup through quillaby-cli, signed in to the fake service,
# mirroring what was deleted there:
#  (a) a first run backs the account up; without --mirror-removals a photo
#      deleted since stays;
#  (b) --mirror-removals --dry-run lists the move and changes nothing;
#  (c) --mirror-removals moves it to removed/<date>/ with its manifest;
#  (d) two more gone of 24 is more than 5 %: exit 1, nothing moved, until
#      --confirm-removals.
source "$(dirname "$0")/../gui/lib.sh"
source "$(dirname "$0")/sign_in_lib.sh"
no_desktop_session
account=$workdir/download/fake_user

# serve N: the fake service with an account of N photos in two albums.
serve() {
  start_fake_service --photos "$1" --account-albums 2 --require-signatures --no-compress
  settings_for_sign_in
}

# in_place ID...: each photo's file is in the photostream's folder and not aside.
in_place() {
  local id
  for id in "$@"; do
    [[ -f $account/${id}_o.jpg ]] || return 1
    [[ -z $(find "$account" -path '*/removed/*' -name "${id}_o.jpg") ]] || return 1
  done
}

# moved ID...: each photo's file is aside, named in the manifest, and gone
# from the photostream's folder.
moved() {
  local id
  for id in "$@"; do
    [[ ! -e $account/${id}_o.jpg ]] || return 1
    [[ -n $(find "$account/removed" -name "${id}_o.jpg") ]] || return 1
    grep -q "\"id\": \"$id\"" "$account"/removed/*/removed.json || return 1
  done
}

# --- (a) -------------------------------------------------------------------------
serve 25
sign_in '123-456-789'
((status == 0)) || fail "(a) signing in: exit status $status: $(cat "$err")"
run_cli --mode user me
((status == 0)) || fail "(a) first run: exit status $status: $(tail -n 5 "$out")"
in_place 10001 10024 10025 || fail "(a) files: $(ls "$account")"
serve 24
run_cli --mode user me
in_place 10025 || fail "(a) moved without being asked to"
[[ ! -e $account/removed ]] || fail "(a) removed/ made without being asked to"

# --- (b) -------------------------------------------------------------------------
run_cli --mirror-removals --dry-run --mode user me
((status == 0)) || fail "(b) exit status $status: $(tail -n 5 "$out")"
grep -q "移すはずのファイル（何も変えません）: .*/10025_o.jpg → .*/removed/.*/10025_o.jpg" "$out" ||
  fail "(b) the move is not listed: $(grep -i removed "$out")"
in_place 10025 || fail "(b) the dry run moved the file"
[[ ! -e $account/removed ]] || fail "(b) the dry run made removed/"

# --- (c) -------------------------------------------------------------------------
run_cli --mirror-removals --mode user me
((status == 0)) || fail "(c) exit status $status: $(tail -n 5 "$out")"
moved 10025 || fail "(c) not moved: $(find "$account/removed" 2>&1)"
in_place 10001 10024 || fail "(c) another file went"

# --- (d) -------------------------------------------------------------------------
serve 22
run_cli --mirror-removals --mode user me
((status == 1)) || fail "(d) exit status $status"
grep -q -- "--confirm-removals" "$out" || fail "(d) no word of --confirm-removals"
in_place 10023 10024 || fail "(d) moved without confirmation"
run_cli --mirror-removals --confirm-removals --mode user me
((status == 0)) || fail "(d) confirmed: exit status $status: $(tail -n 5 "$out")"
moved 10023 10024 10025 || fail "(d) confirmed, not moved: $(find "$account/removed")"
echo PASS
