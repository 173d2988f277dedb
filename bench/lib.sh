# Helpers shared by the benchmark scripts, sourced after `set -euo pipefail`.
# bench_workdir PREFIX: a fresh scratch folder in $work, removed at exit with
# every helper started by `start`.
bench_workdir() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# start NAME COMMAND...: starts a helper that prints its port first; sets $port.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.port" &
  pids+=($!)
  for _ in $(seq 1 200); do
    [[ -s $work/$name.port ]] && break
    sleep 0.05
  done
  port=$(head -n 1 "$work/$name.port")
  [[ $port =~ ^[0-9]+$ ]] || { echo "$name did not start" >&2; exit 1; }
}

# write_ini FILE PORT FOLDER [KEY=VALUE]...: settings for search_driver with
# every size off, no pause, every service address at 127.0.0.1:PORT. A pair
# names a size or other [config] key to set, or an [advanced] key to add.
write_ini() {
  local file=$1 port=$2 folder=$3
  shift 3
  local keys="time_fix=0 api=BENCHKEY b=0 z=0 h=0 c=0 k=0 o=0 q=0 t=0 sq=0 n=0 m=0 exif=0
    sort=0 media=0 style=0 color=0 orientation=0 license=0 max_size=0 wget=0 start_page=1
    end_page=0 make_folder=0 auto_start=0 loop_wait=0 batch_loop=0 hash_sqlite=0
    hash_sqlite_auto_del=0 yahoo_api_key= yahoo_api_type=0 yahoo_api_category=0 radio_check=0
    mes_clear=0"
  local advanced=() kv pair
  for pair in "$@"; do
    if [[ " $keys " =~ [[:space:]]${pair%%=*}= ]]; then
      keys=$(sed -E "s/(^|[[:space:]])${pair%%=*}=[^[:space:]]*/\1${pair}/" <<<"$keys")
    else
      advanced+=("$pair")
    fi
  done
  {
    echo "[config]"
    echo "down_folder = $folder"
    for kv in $keys; do echo "${kv%%=*} = ${kv#*=}"; done
    echo "[advanced]"
    echo "api_base = http://127.0.0.1:$port"
    echo "web_base = http://127.0.0.1:$port"
    echo "static_base = http://127.0.0.1:$port/farm{farm}"
    echo "page_wait = 0"
    for kv in "${advanced[@]}"; do echo "${kv%%=*} = ${kv#*=}"; done
  } >"$file"
}

now_ns() { date +%s%N; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
count_files() { find "$1" -type f | wc -l; }

# need_tools PROGRAM...: exits with status 2 unless each program is built.
need_tools() {
  local tool
  for tool in "$@"; do
    [[ -x $tool ]] || { echo "missing $tool: build first (ninja -C $build)" >&2; exit 2; }
  done
}
