#!/usr/bin/env bash
# Signing in through quillaby-cli against the fake service, with no display
# and no session bus, so the token goes to the working folder's file:
#  (a) --sign-in prints the address to open, reads the code (spaces around
#      it) from standard input and ends with the account's name; the token
#      file is owner-only;
#  (b) a run signed in: the signed-in line once, every API request signed,
#      the private photos saved;
#  (c) no token or secret in setting.ini, the log or the download folder;
#  (d) a wrong code: one line naming the problem, exit 1, nothing kept;
#  (e) --sign-out forgets the token: the next run is not signed;
#  (f) a revoked token (401 token_rejected, and code 98) ends the run with
#      the sign-in-again line, exit 1, the queue not searched, nothing
#      half-saved.
source "$(dirname "$0")/../gui/lib.sh"
source "$(dirname "$0")/sign_in_lib.sh"
no_desktop_session
token_file=$workdir/signin_token.json

# --- (a) -------------------------------------------------------------------------
start_fake_service --photos 3 --private 2 --require-signatures --no-compress
settings_for_sign_in
sign_in '   123-456-789  '
((status == 0)) || fail "(a) exit status $status: $(cat "$err")"
[[ $(cat "$out") == "$service_base/services/oauth/authorize?oauth_token=$request_token&perms=read"$'\n'"fake_user としてサインインしました。" ]] ||
  fail "(a) standard output: $(cat "$out")"
grep -q 'コード' "$err" || fail "(a) no prompt on standard error: $(cat "$err")"
[[ -f $token_file && ! -L $token_file ]] || fail "(a) no token file"
[[ $(stat -c '%a %U' "$token_file") == "600 $(id -un)" ]] ||
  fail "(a) token file mode and owner: $(stat -c '%a %U' "$token_file")"
grep -qF "$access_token" "$token_file" || fail "(a) the token file lacks the token"

# --- (b) -------------------------------------------------------------------------
: >"$scratch/requests"
run_cli --mode search 猫 犬
((status == 0)) || fail "(b) exit status $status"
expect_signed_in_once "(b)"
for id in 10001 10002 10003 20001 20002; do
  [[ -f $workdir/download/猫/${id}_o.jpg ]] || fail "(b) photo $id not saved"
done
api_requests=$(grep -c '^/services/rest/' "$scratch/requests")
((api_requests >= 2)) || fail "(b) $api_requests API requests"
(($(grep '^/services/rest/' "$scratch/requests" | grep -c '&oauth_signature=') == api_requests)) ||
  fail "(b) an API request went unsigned"

# --- (c) -------------------------------------------------------------------------
! grep -qF -e "$access_token" -e "$access_secret" "$workdir/setting.ini" ||
  fail "(c) the token is in setting.ini"
no_secret_in "$out" "$err" "$workdir/download"

# --- (d) -------------------------------------------------------------------------
rm -f "$token_file"
sign_in '111-222-333'
((status == 1)) || fail "(d) exit status $status"
problem_lines=$(grep -c 'oauth_problem=' "$err" || true)
((problem_lines == 1)) && grep -q 'oauth_problem=verifier_invalid' "$err" ||
  fail "(d) standard error: $(cat "$err")"
no_secret_in "$out" "$err"
[[ ! -e $token_file ]] || fail "(d) a token was kept"

# --- (e) -------------------------------------------------------------------------
sign_in '123-456-789'
((status == 0)) || fail "(e) signing in again: exit status $status"
run_cli --sign-out
((status == 0)) && [[ $(cat "$out") == "サインアウトしました。" ]] || fail "(e) --sign-out: $(cat "$out")"
[[ ! -e $token_file ]] || fail "(e) the token file is still there"
: >"$scratch/requests"
run_cli --mode search 猫
(($(count_of "fake_user としてサインインしています。") == 0)) || fail "(e) still signed in"
! grep -q 'oauth_signature=' "$scratch/requests" || fail "(e) a request was signed"
grep -q 'oauth_problem=signature_invalid' "$out" || fail "(e) the refusal is not reported"

# --- (f) -------------------------------------------------------------------------
for how in token_rejected 98; do
  start_fake_service --photos 3 --private 2 --revoked "$how" --no-compress
  settings_for_sign_in
  rm -rf "$workdir/download"
  mkdir -p "$workdir/download"
  sign_in '123-456-789'
  ((status == 0)) || fail "(f) $how: signing in: exit status $status"
  run_cli --mode search 猫 犬
  ((status == 1)) || fail "(f) $how: exit status $status"
  [[ $(tail -n 2 "$out") == $'サインインが無効になりました。もう一度サインインしてください。\n終わりました。' ]] ||
    fail "(f) $how: the run ends with: $(tail -n 2 "$out")"
  (($(count_of "1個目のキューを処理します。。") == 0)) || fail "(f) $how: the queue was searched"
  [[ -z $(find "$workdir/download" -type f) ]] ||
    fail "(f) $how: files left: $(find "$workdir/download" -type f)"
  no_secret_in "$out" "$err"
done
echo PASS
