# Helpers for the real-window tests, sourced by tests/gui/test_*.sh.
#
# Each test gets its own session bus (the script runs itself again under
# dbus-run-session), its own X server (Xvfb picks a free display number
# itself) with a window manager, its own accessibility bus, a temporary
# working folder and its own copy of the program; everything is stopped and
# removed when the script exits. Every wait is bounded. Controls are found
# by their accessible names through AT-SPI (tests/gui/ui.py), as a screen
# reader finds them.

set -euo pipefail

if [[ -z ${QUILLABY_TEST_BUS:-} ]]; then
  export QUILLABY_TEST_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi

: "${QUILLABY_BUILD_DIR:?set QUILLABY_BUILD_DIR to the build folder}"
program=$QUILLABY_BUILD_DIR/quillaby
artifacts=$QUILLABY_BUILD_DIR/artifacts
mkdir -p "$artifacts"
[[ -x $program ]] || { echo "FAIL: $program is not built" >&2; exit 1; }

scratch=$(mktemp -d)
workdir=$scratch/work
mkdir -p "$workdir"
app_pid=
xvfb_pid=

# The window keeps its size in the user's configuration folder: each test
# has its own, starting empty.
export XDG_CONFIG_HOME=$scratch/config
# Its log file too, rather than the user's.
export XDG_STATE_HOME=$scratch/state
# The lines compared are the Japanese originals, whatever the caller's
# locale; a test of another language sets its own.
unset LANGUAGE LC_ALL LC_MESSAGES
export LANG=C.UTF-8

# The program's accessibility bridge must reach the test's own bus.
unset NO_AT_BRIDGE
ui_script=${QUILLABY_SOURCE_DIR:?}/tests/gui/ui.py
# GTK's leaks at exit are not ours; everything else that the sanitizers find
# still fails the test.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

cleanup() {
  local status=$?
  if ((status != 0)) && [[ -n ${DISPLAY:-} && -n $xvfb_pid ]]; then
    # What the screen showed when the test failed.
    timeout 10 import -window root "$artifacts/$(basename "$0" .sh)-failure.png" 2>/dev/null || true
  fi
  if [[ -n $app_pid ]] && kill -0 "$app_pid" 2>/dev/null; then kill "$app_pid" 2>/dev/null || true; fi
  if [[ -n ${wm_pid:-} ]]; then kill "$wm_pid" 2>/dev/null || true; fi
  if [[ -n ${a11y_pid:-} ]]; then kill "$a11y_pid" 2>/dev/null || true; fi
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  if [[ -n ${server_pid:-} ]]; then kill "$server_pid" 2>/dev/null || true; fi
  if [[ -n ${bus_pid:-} ]]; then kill "$bus_pid" 2>/dev/null || true; fi
  if ((status != 0)); then
    echo "--- program stdout ---" >&2
    cat "$scratch/stdout" >&2 2>/dev/null || true
    echo "--- program stderr ---" >&2
    cat "$scratch/stderr" >&2 2>/dev/null || true
    if [[ -s $scratch/requests ]]; then
      echo "--- requests received ---" >&2
      cat "$scratch/requests" >&2
    fi
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds,
# for at most SECONDS of wall-clock time.
wait_for() {
  local deadline=$(($(date +%s%N) + $1 * 1000000000))
  shift
  while :; do
    if "$@"; then return 0; fi
    (($(date +%s%N) < deadline)) || return 1
    sleep 0.1
  done
}

# start_x [WIDTHxHEIGHT]: the screen is 1024x768 unless given.
# -noreset: by default the server resets when its last client leaves, and a
# program started during the reset cannot open the display; a script that
# starts the program several times would fail now and then.
start_x() {
  Xvfb -displayfd 3 -screen 0 "${1:-1024x768}x24" -nolisten tcp -noreset 3>"$scratch/display" 2>"$scratch/xvfb.log" &
  xvfb_pid=$!
  wait_for 20 test -s "$scratch/display" || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
  export DISPLAY=:$(head -n 1 "$scratch/display")
  start_window_manager
  start_a11y
}

# Openbox, as a desktop would have one: focus, stacking and activation
# behave as they do for a user.
wm_pid=
start_window_manager() {
  openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
  wm_pid=$!
  wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wait_for 20 wm_running || fail "the window manager did not start: $(cat "$scratch/openbox.log")"
}

# The accessibility bus of this session (at-spi's own launcher), whose
# address every program started afterwards is given, so that a program run
# without the session bus is still seen.
a11y_pid=
start_a11y() {
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$scratch/a11y.log" 2>&1 &
  a11y_pid=$!
  a11y_address() {
    dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
      org.a11y.Bus.GetAddress 2>/dev/null | tr -d ' '
  }
  wait_for 20 eval '[[ -n $(a11y_address) ]]' || fail "no accessibility bus: $(cat "$scratch/a11y.log")"
  AT_SPI_BUS_ADDRESS=$(a11y_address)
  export AT_SPI_BUS_ADDRESS
}

# ui COMMAND ARGS...: tests/gui/ui.py on the running program (see there).
ui() { timeout 30 /usr/bin/python3 "$ui_script" "$app_pid" "$@"; }

# ui_grep "UI ARGS" GREP ARGS...: whether what ui prints for its arguments
# (split on spaces) matches. The output is read whole before grep sees it, so
# a grep that stops at its first match never cuts the pipe under ui.
ui_grep() {
  local out
  # shellcheck disable=SC2086
  out=$(ui $1) || return 1
  shift
  grep "$@" <<<"$out"
}

# press NAME [ROLE]: waits for the control named NAME and clicks it.
press() { wait_for 20 ui press "$@" || fail "no control '$*' to press"; }
# focus NAME [ROLE]: waits for the control and gives it the focus.
focus() { wait_for 20 ui focus "$@" || fail "no control '$*' to focus"; }
# read_text NAME [ROLE]: the text of the control named NAME.
read_text() { ui text "$@"; }
# The names of the window's controls, in the language under test.
: "${name_input:=入力:}" "${name_log:=ログ}" "${name_list:=依頼}"


# The program's visible top-level windows, one id a line.
app_windows() {
  xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null || true
}

frame_id() {
  xdotool search --onlyvisible --pid "$app_pid" --name '^Quillaby$' 2>/dev/null | head -n 1
}

has_frame() { [[ -n $(frame_id) ]]; }

# The frame's size on the screen: WIDTHxHEIGHT.
frame_size() { xdotool getwindowgeometry "$frame" | sed -n 's/.*Geometry: //p'; }

# laid_out_at WIDTH HEIGHT SIZE CASE: the frame, asked to be WIDTH by HEIGHT,
# becomes SIZE (WIDTHxHEIGHT), and then nothing in it leaves it or covers
# another control. CASE names the case in the failure.
laid_out_at() {
  xdotool windowsize "$frame" "$1" "$2"
  local size=$3
  wait_for 10 eval '[[ $(frame_size) == "$size" ]]' || fail "$4: the window is $(frame_size), not $size"
  # The relayout after the size's arrival.
  sleep 0.5
  ui overlaps >"$scratch/overlaps" || fail "$4: at $size: $(cat "$scratch/overlaps")"
}

# Starts the program in the working folder, its standard output and error
# going to $scratch/stdout and $scratch/stderr, and waits for its frame; sets
# $frame.
# The program does not see the session bus (so no desktop keyring is asked)
# unless app_bus=session: the accessibility bus is given by its address.
start_app() {
  local bus=(env -u DBUS_SESSION_BUS_ADDRESS)
  [[ ${app_bus:-} == session ]] && bus=(env)
  (cd "$workdir" && exec "${bus[@]}" "$program" >"$scratch/stdout" 2>"$scratch/stderr") &
  app_pid=$!
  wait_for 30 has_frame || fail "the window did not appear"
  frame=$(frame_id)
  wait_for 30 ui has "$name_input" || fail "the window's controls are not seen through AT-SPI"
}

# type_into_input TEXT: the field emptied, then TEXT typed into it.
type_into_input() {
  focus "$name_input"
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 50 "$1"
}

# click X Y: a left click at X,Y inside the frame.
click() {
  xdotool mousemove --window "$frame" "$1" "$2" click 1
}

# wait_exit SECONDS: waits for the program to end and sets $exit_status.
wait_exit() {
  local pid=$app_pid
  wait_for "$1" eval '! kill -0 '"$pid"' 2>/dev/null' || fail "the program did not end within $1 s"
  exit_status=0
  wait "$pid" || exit_status=$?
  app_pid=
}

# The PRIMARY selection (what the last selection in any window holds).
primary_text() {
  timeout 5 xclip -o -selection primary 2>/dev/null
}

# count_lines FILE N: true when FILE has at least N lines.
has_lines() {
  [[ -f $1 ]] && (($(wc -l <"$1") >= $2))
}

# Starts the stand-in photo service; sets $service_base and leaves every
# request it receives in $scratch/requests. start_service hold: it answers
# only once $scratch/release exists.
server_pid=
start_service() {
  local gate=()
  [[ ${1:-} == hold ]] && gate=("$scratch/release")
  local server=$QUILLABY_BUILD_DIR/request_log_server
  [[ -x $server ]] || fail "$server is not built"
  : >"$scratch/requests"
  "$server" "$scratch/port" "$scratch/requests" "${gate[@]}" 2>"$scratch/server.log" &
  server_pid=$!
  wait_for 20 test -s "$scratch/port" || fail "the stand-in service did not start"
  service_base=http://127.0.0.1:$(head -n 1 "$scratch/port")
}

# A complete setting.ini from the example, with `key = value` pairs
# replaced, that points the program at the stand-in service.
# write_settings [KEY=VALUE]...
write_settings() {
  local example=${QUILLABY_SOURCE_DIR:?}/config/setting.ini.example
  cp "$example" "$workdir/setting.ini"
  local pair
  # A key, or the program refuses to search.
  for pair in api=GUITESTKEY "$@"; do
    sed -i "s|^${pair%%=*} *=.*|${pair%%=*} = ${pair#*=}|" "$workdir/setting.ini"
  done
  # Every service address points at the stand-in: nothing leaves the machine.
  printf '\n[advanced]\napi_base = %s\nweb_base = %s\nstatic_base = %s\ngeocoder_base = %s\npage_wait = 0\n' \
    "$service_base" "$service_base" "$service_base/farm{farm}" "$service_base" >>"$workdir/setting.ini"
}

# count_of TEXT: how many lines of the program's standard output equal TEXT.
count_of() {
  grep -cxF -- "$1" "$scratch/stdout" || true
}

# Starts build/fake_service (the photo service with a search, its images and
# pages; options at the top of tests/fake_service_main.cpp) in place of any
# service started before; sets $service_base and leaves the target of every
# request it receives in $scratch/requests.
# start_fake_service [OPTION]...
start_fake_service() {
  local server=$QUILLABY_BUILD_DIR/fake_service
  [[ -x $server ]] || fail "$server is not built"
  stop_service
  : >"$scratch/requests"
  rm -f "$scratch/port"
  "$server" --log "$scratch/requests" "$@" >"$scratch/port" 2>"$scratch/server.log" &
  server_pid=$!
  wait_for 20 test -s "$scratch/port" || fail "the fake service did not start: $(cat "$scratch/server.log")"
  service_base=http://127.0.0.1:$(head -n 1 "$scratch/port")
}

stop_service() {
  if [[ -n ${server_pid:-} ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

# Closes the program by its menu (Ctrl+Q) and waits for it to exit with
# status 0.
close_app() {
  xdotool windowfocus --sync "$frame" 2>/dev/null || true
  xdotool key --clearmodifiers ctrl+q
  wait_exit 30
  ((exit_status == 0)) || fail "Close: exit status $exit_status"
}

# Prints everything the log holds, read back the way a user would copy it:
# select all in the log, which puts the text into the PRIMARY selection.
log_text() {
  printf 'stale' | xclip -selection primary >/dev/null 2>&1
  focus "$name_log"
  xdotool key --clearmodifiers ctrl+a
  wait_for 10 eval '[[ $(primary_text) != stale ]]' || fail "nothing selected in the log"
  primary_text
}

# window_titled TITLE: the program's visible window of that title, if any.
# (xdotool's --name pattern does not match Japanese titles: names are
# compared here.)
window_titled() {
  local w
  for w in $(app_windows); do
    [[ $(xdotool getwindowname "$w" 2>/dev/null) == "$1" ]] && echo "$w" && return
  done
  true
}

# The program's window other than its frame (a dialog), if one is open.
dialog_id() { app_windows | grep -vx "$frame" | head -n 1; }
has_dialog() { [[ -n $(dialog_id) ]]; }

# Opens the menu and its version item, and waits for the box; sets $dialog.
# open_version_box [MENU ITEM]
open_version_box() {
  press "${name_menu:-メニュー}" "push button"
  press "${1:-ver}" "menu item"
  wait_for 10 has_dialog || fail "ver opened no window"
  dialog=$(dialog_id)
}

# version_box_says TEXT: true once the version box shows a label reading TEXT.
version_box_says() {
  local expected=$1
  box_has() { ui_grep labels -qxF -- "$expected"; }
  wait_for 10 box_has
}

# Close from the menu button's menu.
press_close() {
  press "${name_menu:-メニュー}" "push button"
  press "${name_close:-閉じる}" "menu item"
}

# Settings… from the menu button's menu.
open_settings_from_menu() {
  press "${name_menu:-メニュー}" "push button"
  press "設定…" "menu item"
}

# Puts a stand-in xdg-open first on the PATH the program is started with:
# it opens nothing and appends what it was asked to open to $scratch/opened,
# one a line.
opener_stand_in() {
  mkdir -p "$scratch/bin"
  cat >"$scratch/bin/xdg-open" <<OPENER
#!/bin/sh
printf '%s\n' "\$*" >>"$scratch/opened"
OPENER
  chmod +x "$scratch/bin/xdg-open"
  export PATH=$scratch/bin:$PATH
}
# opened TEXT: the stand-in xdg-open was asked for exactly TEXT.
opened() { grep -qxF -- "$1" "$scratch/opened" 2>/dev/null; }

# Starts tests/gui/bus_standin.py on the test's own session bus with the
# given options (see there) and waits until it holds its names.
# bus_stand_in [--notifications LOG] [--secrets GATE]
bus_pid=
bus_stand_in() {
  /usr/bin/python3 "$QUILLABY_SOURCE_DIR/tests/gui/bus_standin.py" "$@" 2>"$scratch/bus_standin.log" &
  bus_pid=$!
  owns() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
  }
  if [[ " $* " == *" --notifications "* ]]; then
    wait_for 20 owns org.freedesktop.Notifications || fail "no stand-in notifications: $(cat "$scratch/bus_standin.log")"
  fi
  if [[ " $* " == *" --secrets "* ]]; then
    wait_for 20 owns org.freedesktop.secrets || fail "no stand-in keyring: $(cat "$scratch/bus_standin.log")"
  fi
}
