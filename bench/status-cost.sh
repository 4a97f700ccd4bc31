#!/usr/bin/env bash
# What the status endpoint costs the display: three displays of one build side by side, at the same
# time, on one Xvfb screen each, against one demo server (its video looping in each):
#   off          no statusListen (the endpoint is not there);
#   scraped      statusListen and a token, /metrics scraped every 15 s by a real Prometheus
#                (Debian's prometheus) and /status fetched every 15 s by curl;
#   screenshots  the same, and /screenshot.png fetched every 15 s as well.
# Printed for each: the CPU time of the whole display over the run (user + system, from
# /proc/PID/stat) as a share of a core, that of the endpoint's own thread ("status endpoint"), the
# resident memory at the end and its peak (VmHWM), and the threads.
#
#   bench/status-cost.sh [BUILD_DIR] [SECONDS]
#     BUILD_DIR default: build; SECONDS default 300 (at least 60).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
seconds="${2:-300}"
[ "$seconds" -ge 60 ] || { echo "status-cost: run for at least 60 s" >&2; exit 2; }
[ -x "$build/src/queue-display" ] && [ -x "$build/tools/demo-server/queue-display-demo-server" ] ||
  { echo "status-cost: build the display and the demo server in $build first" >&2; exit 2; }
command -v prometheus >/dev/null || { echo "status-cost: needs prometheus (scripts/setup)" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
video="${XDG_CACHE_HOME:-$HOME/.cache}/queue-display/demo-advert.mp4"
[ -s "$video" ] || bash "$here/scripts/make-demo-video" "$video" >/dev/null

server_port=$(free_port)
"$build/tools/demo-server/queue-display-demo-server" --port "$server_port" --video "$video" 2>"$work/server.log" &
pids+=($!)
token=$(openssl rand -hex 24)
printf '%s' "$token" >"$work/token"

declare -A display_pid status_port
start_display() { # name, config lines
  local name="$1" lines="$2"
  mkdir -p "$work/$name/config/queue-display" "$work/$name/cache"
  printf 'serverBaseUrl=http://127.0.0.1:%s\n%b' "$server_port" "$lines" >"$work/$name/config/queue-display/config.ini"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/$name/display-number" 2>/dev/null &
  pids+=($!)
  while [ ! -s "$work/$name/display-number" ]; do sleep 0.1; done
  DISPLAY=":$(cat "$work/$name/display-number")" XDG_CONFIG_HOME="$work/$name/config" \
    XDG_CACHE_HOME="$work/$name/cache" "$build/src/queue-display" >"$work/$name/console.log" 2>"$work/$name/log" &
  display_pid[$name]=$!
  pids+=($!)
}
for name in scraped screenshots; do status_port[$name]=$(free_port); done
start_display off ""
start_display scraped "statusListen=127.0.0.1:${status_port[scraped]}\nstatusToken=$token\n"
start_display screenshots "statusListen=127.0.0.1:${status_port[screenshots]}\nstatusToken=$token\n"

prometheus_port=$(free_port)
cat >"$work/prometheus.yml" <<EOF
global: {scrape_interval: 15s, scrape_timeout: 10s}
scrape_configs:
  - job_name: queue-display
    authorization: {type: Bearer, credentials_file: '$work/token'}
    static_configs: [{targets: ['127.0.0.1:${status_port[scraped]}', '127.0.0.1:${status_port[screenshots]}']}]
EOF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)

# Settle (first frame, first loads, the copy of the video), then measure.
sleep 20
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The CPU ticks of the endpoint's thread (0 where there is none).
endpoint_ticks() {
  local task
  for task in /proc/"$1"/task/*; do
    if [ "$(cat "$task/comm" 2>/dev/null)" = "status endpoint" ]; then
      sed 's/.*) //' "$task/stat" | awk '{print $12 + $13}'
      return
    fi
  done
  echo 0
}
declare -A start_ticks start_endpoint
for name in off scraped screenshots; do
  start_ticks[$name]=$(cpu_ticks "${display_pid[$name]}")
  start_endpoint[$name]=$(endpoint_ticks "${display_pid[$name]}")
done
began=$(date +%s.%N)
end=$(($(date +%s) + seconds))
while [ "$(date +%s)" -lt "$end" ]; do
  for name in scraped screenshots; do
    curl -s -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:${status_port[$name]}/status" || true
  done
  curl -s -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:${status_port[screenshots]}/screenshot.png" || true
  sleep 15
done
elapsed=$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
hz=$(getconf CLK_TCK)
scrapes=$(curl -s "http://127.0.0.1:$prometheus_port/api/v1/query?query=count_over_time(up%5B1h%5D)" |
  python3 -c 'import json,sys; print(" ".join(r["metric"]["instance"].split(":")[1]+"="+r["value"][1] for r in json.load(sys.stdin)["data"]["result"]))')

printf '%-12s %12s %16s %14s %10s %8s\n' display "CPU (cores)" "endpoint thread" "resident (MB)" "peak (MB)" threads
for name in off scraped screenshots; do
  pid=${display_pid[$name]}
  used=$(($(cpu_ticks "$pid") - start_ticks[$name]))
  endpoint=$(($(endpoint_ticks "$pid") - start_endpoint[$name]))
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  threads=$(awk '/Threads/ {print $2}' "/proc/$pid/status")
  awk -v n="$name" -v u="$used" -v e="$endpoint" -v hz="$hz" -v t="$elapsed" -v r="$rss" -v h="$hwm" -v th="$threads" \
    'BEGIN { printf "%-12s %12.4f %16.5f %14.1f %10.1f %8s\n", n, u / hz / t, e / hz / t, r / 1024, h / 1024, th }'
done
echo "over $(printf '%.0f' "$elapsed") s; Prometheus scrapes per port: $scrapes"
