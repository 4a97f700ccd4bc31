#!/usr/bin/env bash
# Resident memory of the whole display when the server sends huge texts: the display of BUILD_DIR
# and, with --base, the display of another build, side by side at the same time, each case against
# a demo server of its own (fixed settings and queue files, no video) under an Xvfb of its own:
#   ordinary     the demo settings and two ordinary queue items (the reference run);
#   branch-30MB  a settings reply whose "BranchName" is a text of 30 MB;
#   token-room   one queue item whose "queue_token" and "cab_id" are texts of 15 MB each;
#   message-30MB one due queue item whose "msg" is a text of 30 MB.
# Each reply stays under the display's 32 MB reply limit. The display's resident set (VmRSS) is
# sampled every half second: the peak (VmHWM), the resident set held over the second half of the
# run (median of those samples), and the bytes the display wrote to its console.
#
#   bench/text-memory.sh [--base BASE_BUILD_DIR] [BUILD_DIR] [SECONDS]
#     BUILD_DIR default: build; SECONDS default 120 (at least 20). Both builds need the display and
#     the demo server built (src/queue-display, tools/demo-server/queue-display-demo-server).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_build=""
args=()
while (($#)); do
  case "$1" in
    --base) base_build="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build="${args[0]:-$here/build}"
seconds="${args[1]:-120}"
[ "$seconds" -ge 20 ] || { echo "text-memory: run for at least 20 s" >&2; exit 2; }
for b in "$build" ${base_build:+"$base_build"}; do
  [ -x "$b/src/queue-display" ] && [ -x "$b/tools/demo-server/queue-display-demo-server" ] ||
    { echo "text-memory: build the display and the demo server in $b first" >&2; exit 2; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The replies, written once for all runs.
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
mb = 1024 * 1024
def text(piece, size):
    return (piece * (size // len(piece) + 1))[:size]
settings = {"token_row": "5", "show_token": "1", "font_size": "28", "speech_rate": "0.5",
            "adv_volume": "0.8", "BranchName": "Demo Clinic"}
def item(n, **over):
    entry = {"queue_token": "A%d" % n, "cab_id": "room %d" % n, "queue_id": str(n),
             "msg": "Token A%d, please go to room %d" % (n, n), "voice_status": "5"}
    entry.update(over)
    return entry
files = {
    "settings-ordinary.json": [settings],
    "settings-branch.json": [dict(settings, BranchName=text("Main Street Clinic ", 30 * mb))],
    "queue-ordinary.json": [item(1), item(2)],
    "queue-token-room.json": [item(1, queue_token=text("A12 ", 15 * mb), cab_id=text("room 3 ", 15 * mb))],
    "queue-message.json": [item(1, msg=text("Please note that the clinic closes early today. ", 30 * mb))],
}
for name, value in files.items():
    with open("%s/%s" % (work, name), "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)
PY

cases=(ordinary branch-30MB token-room message-30MB)
settings_of() { case "$1" in branch-30MB) echo settings-branch.json ;; *) echo settings-ordinary.json ;; esac; }
queue_of() {
  case "$1" in token-room) echo queue-token-room.json ;; message-30MB) echo queue-message.json ;;
    *) echo queue-ordinary.json ;; esac
}

# Starts one display with its demo server under an Xvfb of its own, and its sampler.
start() { # NAME BUILD CASE
  local dir="$work/$1-$3"
  mkdir -p "$dir/config/queue-display" "$dir/cache"
  "$2/tools/demo-server/queue-display-demo-server" --port 0 --settings "$work/$(settings_of "$3")" \
    --queue "$work/$(queue_of "$3")" 2>"$dir/server.log" &
  pids+=($!)
  local url=""
  for _ in $(seq 1 200); do
    url="$(grep -o 'http://127.0.0.1:[0-9]*' "$dir/server.log" 2>/dev/null | head -n 1 || true)"
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "text-memory: the demo server of $1 $3 did not start" >&2; exit 1; }
  printf 'serverBaseUrl=%s\nspeechEngine=espeak\n' "$url" >"$dir/config/queue-display/config.ini"
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$dir/xdisplay" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$dir/xdisplay" ] && break; sleep 0.05; done
  [ -s "$dir/xdisplay" ] || { echo "text-memory: Xvfb did not start" >&2; exit 1; }
  DISPLAY=":$(head -n 1 "$dir/xdisplay")" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
    QT_QPA_PLATFORM=xcb "$2/src/queue-display" >"$dir/console.log" 2>"$dir/diag.log" &
  local display=$!
  pids+=($display)
  # The sampler: VmRSS in KiB every half second while the display lives; VmHWM at the last sample.
  (
    while kill -0 "$display" 2>/dev/null; do
      awk '/^VmRSS:/ { print $2 }' "/proc/$display/status" >>"$dir/rss" 2>/dev/null || true
      awk '/^VmHWM:/ { print $2 }' "/proc/$display/status" >"$dir/hwm.new" 2>/dev/null &&
        mv "$dir/hwm.new" "$dir/hwm" || true
      sleep 0.5
    done
  ) &
  pids+=($!)
}

names=(this)
[ -n "$base_build" ] && names=(base this)
for c in "${cases[@]}"; do
  [ -n "$base_build" ] && start base "$base_build" "$c"
  start this "$build" "$c"
done
echo "text-memory: ${#cases[@]} cases x ${#names[@]} builds side by side, ${seconds} s each ..."
sleep "$seconds"

report() { # NAME CASE
  local dir="$work/$1-$2"
  local peak held lines bytes
  peak="$(cat "$dir/hwm" 2>/dev/null || echo 0)"
  held="$(awk '{ v[NR] = $1 } END { n = 0; for (i = int(NR / 2) + 1; i <= NR; i++) s[++n] = v[i];
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (s[j] < s[i]) { x = s[i]; s[i] = s[j]; s[j] = x }
    print (n ? s[int((n + 1) / 2)] : 0) }' "$dir/rss" 2>/dev/null || echo 0)"
  bytes="$(stat -c %s "$dir/console.log")"
  lines="$(wc -l <"$dir/console.log")"
  printf '%-5s %-13s peak %8.1f MB   held %8.1f MB   console %10d bytes in %6d lines\n' \
    "$1" "$2" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "$(awk -v k="$held" 'BEGIN { print k / 1024 }')" \
    "$bytes" "$lines"
}
echo "this: $build${base_build:+; base: $base_build}"
for c in "${cases[@]}"; do
  for n in "${names[@]}"; do report "$n" "$c"; done
done
for n in "${names[@]}"; do
  for c in "${cases[@]}"; do
    grep -h "server text\|cut to" "$work/$n-$c/diag.log" 2>/dev/null | head -n 2 | cut -c1-200 | sed "s/^/  $n $c: /" || true
  done
done
exit 0
