#!/usr/bin/env bash
# The whole display over a busy queue, one entry a tick and skipping quiet entries, side by side:
# the demo server answers 25 queue items of which one is due (the 18th), and two displays of BUILD
# (default build) run at the real 7-second period for SECONDS (default 400), each on an Xvfb of its
# own, one with skipQuietEntries=false, one with true. From their console lines, timed as they come:
# the time between two queue loads (the first one after the first frame, then the cycle's at the
# end of each pass), and from each queue reply to the call of the due item ("i endi--" of its
# English entry).
#   bench/busy-queue.sh [--seconds N] [BUILD]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds=400
build="$here/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    *) build="$1"; shift ;;
  esac
done
source "$here/bench/lib.sh"
bench_work

python3 - "$work/queue.json" <<'PY'
import json, sys
items = [{"queue_token": f"A{i}", "cab_id": f"r{i % 5}", "queue_id": str(100 + i),
          "msg": f"Token A{i}, please go to room {i % 5}.", "voice_status": "5" if i == 17 else "1"}
         for i in range(25)]
json.dump(items, open(sys.argv[1], "w"))
PY
server="$build/tools/demo-server/queue-display-demo-server"
[ -x "$server" ] || { echo "${0##*/}: the demo server is not built ($server)" >&2; exit 2; }
"$server" --port 0 --queue "$work/queue.json" > /dev/null 2> "$work/server.log" &
pids+=($!)
port=""
for _ in $(seq 100); do
  port=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/server.log" | head -n1 | sed 's/.*://' || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "${0##*/}: the demo server gave no port" >&2; exit 1; }

# One display: its own config folder and cache, its console lines stamped with the seconds since
# its start.
run_display() { # NAME SKIP
  local home="$work/$1"
  mkdir -p "$home/config/queue-display" "$home/cache"
  printf 'serverBaseUrl=http://127.0.0.1:%s\nskipQuietEntries=%s\nspeechEngine=espeak\nvideoCacheMaxMB=0\n' \
    "$port" "$2" > "$home/config/queue-display/config.ini"
  XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" LIBGL_ALWAYS_SOFTWARE=1 \
    timeout "$seconds" xvfb-run -a -s "-screen 0 1280x720x24" "$build/src/queue-display" 2> "$home/log" |
    python3 -u -c '
import sys, time
start = time.monotonic()
for line in sys.stdin:
    sys.stdout.write("%.3f %s" % (time.monotonic() - start, line))
' > "$home/console" || true
}

run_display plain false &
pids+=($!)
run_display skipping true &
pids+=($!)
wait "${pids[-1]}" "${pids[-2]}" || true

for name in plain skipping; do
  python3 - "$name" "$work/$name/console" <<'PY'
import sys
name, path = sys.argv[1], sys.argv[2]
loads, replies, calls = [], [], []
for line in open(path, errors="replace"):
    stamp, _, text = line.partition(" ")
    t = float(stamp)
    if text.startswith("called------"):
        loads.append(t)  # the first load after the frame, then the cycle's reloads
    elif text.startswith("quelist map11-----"):
        replies.append(t)
    elif text.startswith("i endi--"):
        calls.append(t)
english = calls[0::2]
gaps = [b - a for a, b in zip(loads, loads[1:])]
delays = []
for r in replies:
    later = [c for c in english if c > r]
    if later:
        delays.append(later[0] - r)
fmt = lambda xs: ", ".join("%.1f" % x for x in xs) or "none"
print(f"{name}: {len(loads)} queue loads; between them {fmt(gaps)} s")
print(f"{name}: from a queue reply to the due item's English call {fmt(delays)} s")
PY
done
