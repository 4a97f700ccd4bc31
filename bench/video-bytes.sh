#!/usr/bin/env bash
# Bytes of the advertisement fetched from the server while the display loops it: the display of
# BUILD_DIR and, with --base, the display of another build (one without the kept copy) side by
# side, at the same time, each against a demo server of its own serving the same clip, each under
# an Xvfb of its own with a config and cache folder of its own (an empty cache: a first start).
# The demo server logs the body bytes of every video request (with the time of day): the bytes of
# the first minute (the start: the first pass streamed, the copy downloaded) are given apart, and
# those of the rest of the run scaled to an hour of looping.
#
#   bench/video-bytes.sh [--base BASE_BUILD_DIR] [--clip FILE] [BUILD_DIR] [SECONDS]
#       BUILD_DIR default: build; SECONDS default: 240 (at least 120); the clip default: the demo
#       video (scripts/make-demo-video: 10 s, 1280 x 720), made when missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_build=""
clip=""
args=()
while (($#)); do
  case "$1" in
    --base) base_build="$2"; shift 2 ;;
    --clip) clip="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build="${args[0]:-$here/build}"
seconds="${args[1]:-240}"
settle=60
[ "$seconds" -ge $((2 * settle)) ] || { echo "video-bytes: run for at least $((2 * settle)) s" >&2; exit 2; }
for b in "$build" ${base_build:+"$base_build"}; do
  [ -x "$b/src/queue-display" ] && [ -x "$b/tools/demo-server/queue-display-demo-server" ] ||
    { echo "video-bytes: build the display and the demo server in $b first" >&2; exit 2; }
done
[ -n "$clip" ] || clip="$(bash "$here/scripts/make-demo-video")"
size=$(stat -c %s "$clip")
length=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$clip" 2>/dev/null || echo "?")

work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts one display with its demo server under an Xvfb of its own; the server's log is
# $work/NAME/server.log.
start() { # NAME BUILD
  local dir="$work/$1"
  mkdir -p "$dir/config/queue-display" "$dir/cache"
  "$2/tools/demo-server/queue-display-demo-server" --port 0 --video "$clip" 2>"$dir/server.log" &
  pids+=($!)
  local url=""
  for _ in $(seq 1 100); do
    url="$(grep -o 'http://127.0.0.1:[0-9]*' "$dir/server.log" | head -n 1 || true)"
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "video-bytes: the demo server of $1 did not start" >&2; exit 1; }
  printf 'serverBaseUrl=%s\nspeechEngine=espeak\n' "$url" >"$dir/config/queue-display/config.ini"
  # An X server of its own; it names its display on the descriptor given to -displayfd.
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$dir/xdisplay" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$dir/xdisplay" ] && break; sleep 0.05; done
  [ -s "$dir/xdisplay" ] || { echo "video-bytes: Xvfb did not start" >&2; exit 1; }
  DISPLAY=":$(head -n 1 "$dir/xdisplay")" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
    QT_QPA_PLATFORM=xcb "$2/src/queue-display" >"$dir/console.log" 2>"$dir/diag.log" &
  pids+=($!)
}

started=$(date +%s)
start now "$build"
[ -n "$base_build" ] && start base "$base_build"
sleep "$seconds"
# The video requests of the first minute and of the rest, by the time of day of the server's log
# lines (HH:MM:SS at their start): count, body bytes, and the rest's bytes scaled to an hour.
day0=$(( (started - $(date -d "$(date -d "@$started" +%F)" +%s)) ))
report() { # NAME LABEL
  grep '/API/add\.mp4' "$work/$1/server.log" | awk -v day0="$day0" -v settle="$settle" -v s="$seconds" \
    -v size="$size" -v label="$2" '{
      split($1, t, ":"); at = t[1] * 3600 + t[2] * 60 + t[3] - day0; if (at < 0) at += 86400
      b = 0; if (match($0, /\([0-9]+ bytes\)/)) b = substr($0, RSTART + 1, RLENGTH - 8) + 0
      if (at < settle) { n0++; b0 += b } else { n1++; b1 += b }
    } END {
      rest = s - settle
      printf "%-26s first %d s: %3d requests %11d bytes | then: %4d requests %11d bytes in %d s = %9.1f MB/h (%.1f clips/h)\n",
        label, settle, n0, b0, n1, b1, rest, b1 * 3600 / rest / 1e6, b1 * 3600 / rest / size }'
}
echo "clip: $clip, $size bytes, ${length} s; ${seconds} s of looping each, side by side"
report now "this build ($build)"
[ -n "$base_build" ] && report base "base build ($base_build)"
grep -h "video cache: new copy\|video restarted\|video playback" "$work/now/diag.log" | sed 's/^/  this build: /' || true
exit 0
