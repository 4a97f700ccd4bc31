# The shared preamble of the whole-display benchmarks, sourced by them (source "$here/bench/lib.sh"
# with here the checkout):
#   bench_in_x SIZE ARGS...        runs the calling script again under an Xvfb of its own (SIZE: WxH)
#                                  with ARGS, once; in the X server it returns, with software OpenGL
#   bench_work                     the work folder $work and the array pids of the processes
#                                  started: at exit they are ended and the folder is removed
#   wait_for_port FILE             waits for the port a server writes on the first line of FILE; sets port
#   start_clinic_server ROOT [--etag]  bench/clinic-server.py serving ROOT; sets port and base
#   start_demo_server BUILD VIDEO  the demo server of BUILD with VIDEO as its video; sets server_pid and port

bench_in_x() { # SIZE ARGS...
  local size="$1"
  shift
  if [ -z "${QD_BENCH_IN_X:-}" ]; then
    export QD_BENCH_IN_X=1
    exec xvfb-run -a -s "-screen 0 ${size}x24" bash "$0" "$@"
  fi
  # No GPU here; where there is one, keep the comparison to the software GL the display is made for.
  export LIBGL_ALWAYS_SOFTWARE=1
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}

bench_work() {
  work="$(mktemp -d)"
  pids=()
  trap bench_cleanup EXIT
}

wait_for_port() { # FILE
  port=""
  for _ in $(seq 50); do [ -s "$1" ] && break; sleep 0.1; done
  port="$(head -n1 "$1" 2> /dev/null || true)"
  [ -n "$port" ] || { echo "${0##*/}: the server wrote no port ($1)" >&2; exit 1; }
}

start_clinic_server() { # ROOT [--etag]
  python3 "$here/bench/clinic-server.py" "$@" > "$work/port" &
  pids+=($!)
  wait_for_port "$work/port"
  base="http://127.0.0.1:$port"
}

# The demo server of BUILD with VIDEO as its video on a free port; adds its process to pids, sets
# server_pid and port, and logs to $work/server.log.
start_demo_server() { # BUILD VIDEO
  local server="$1/tools/demo-server/queue-display-demo-server"
  [ -x "$server" ] || { echo "${0##*/}: the demo server is not built ($server)" >&2; exit 2; }
  "$server" --port 0 --video "$2" > /dev/null 2> "$work/server.log" &
  server_pid=$!
  pids+=("$server_pid")
  port=""
  for _ in $(seq 100); do
    port=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/server.log" | head -n1 | sed 's/.*://' || true)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "${0##*/}: the demo server did not start" >&2
  cat "$work/server.log" >&2
  exit 1
}
