# Sourced by the display benchmarks: starts the demo server of BUILD with VIDEO as its video on a free
# port, adds its process to the array pids, sets server_pid and port, and logs to $work/server.log.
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
