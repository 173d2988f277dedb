# Helpers for the sign-in tests, sourced after ../gui/lib.sh. The fake
# service's account (FakeOAuth in tests/support/fake_service.h).
consumer_key=fake-consumer-key
consumer_secret='fake consumer/secret+1'
request_token=72157000000000000-fakerequest
access_token=72157000000000001-fakeaccess
access_secret='fake/access+secret'
cli=$QUILLABY_BUILD_DIR/quillaby-cli
[[ -x $cli ]] || fail "$cli is not built"
out=$scratch/stdout
err=$scratch/stderr

# run_cli ARG...: runs quillaby-cli in the working folder, standard input
# from $scratch/stdin when it exists; sets $status.
run_cli() {
  status=0
  local input=/dev/null
  [[ -f $scratch/stdin ]] && input=$scratch/stdin
  (cd "$workdir" && timeout 120 "$cli" "$@") <"$input" >"$out" 2>"$err" || status=$?
  rm -f "$scratch/stdin"
}

# sign_in CODE: quillaby-cli --sign-in with CODE typed on standard input.
sign_in() {
  printf '%s\n' "$1" >"$scratch/stdin"
  run_cli --sign-in
}

# settings_for_sign_in [KEY=VALUE]...: write_settings with the fake's key and
# its secret.
settings_for_sign_in() {
  write_settings api=$consumer_key make_folder=1 "$@"
  sed -i "s|^#api_secret =.*|api_secret = $consumer_secret|" "$workdir/setting.ini"
  grep -qxF "api_secret = $consumer_secret" "$workdir/setting.ini" || fail "api_secret not set"
  mkdir -p "$workdir/download"
}

# expect_signed_in_once: the run logged the signed-in line exactly once.
expect_signed_in_once() {
  (($(count_of "fake_user としてサインインしています。") == 1)) ||
    fail "$1: the signed-in line appears $(count_of "fake_user としてサインインしています。") times"
}

# no_secret_in PLACE...: none of the token, the token's secret or the key's
# secret, written plainly or encoded, in the files under PLACE.
no_secret_in() {
  local secret
  for secret in "$access_token" "$access_secret" 'fake%2Faccess%2Bsecret' "$consumer_secret" \
    'fake%20consumer%2Fsecret%2B1' 'oauth_signature='; do
    ! grep -rqF -- "$secret" "$@" || fail "'$secret' found in: $(grep -rlF -- "$secret" "$@")"
  done
}

# no_desktop_session: no display and no session bus (the token then goes to
# its owner-only file), with a runtime folder of the test's own.
no_desktop_session() {
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  export XDG_RUNTIME_DIR=$scratch/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
}
