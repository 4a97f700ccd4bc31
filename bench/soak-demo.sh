#!/usr/bin/env bash
# Runs the installed display against the demo server for a while and reports what it costs:
#   - start to first frame: from starting the process to its first-frame console line
#     ("dssadsads---", printed while the first frame lays out the video panel) and to the first
#     request after that frame ("body----");
#   - peak resident memory, and CPU time (user + system), from /usr/bin/time -v over the run.
#
#   bench/soak-demo.sh [SECONDS]        (default 300; needs an X server, else runs under xvfb-run)
#   QD_SOAK_NO_VIDEO=1 bench/soak-demo.sh 60    (the same without a video, to see what the video costs)
#
# Builds in release mode (QD_BENCH_BUILD_DIR, default build-release), installs into
# <build>/soak-install and runs the installed programs; the demo video is the one scripts/run-demo
# makes. Speech goes through espeak-ng (silently when there is no sound card).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-300}"

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi

build="${QD_BENCH_BUILD_DIR:-$here/build-release}"
prefix="$build/soak-install"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$(nproc 2>/dev/null || echo 2)" --target queue-display queue-display-demo-server
cmake --install "$build" --prefix "$prefix" >/dev/null

cache="${XDG_CACHE_HOME:-$HOME/.cache}/queue-display"
video="$cache/demo-advert.mp4"
if [ ! -s "$video" ]; then
  mkdir -p "$cache"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=10" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -movflags +faststart "$video.partial.mp4"
  mv "$video.partial.mp4" "$video"
fi

tmp="$(mktemp -d)"
server_pid=""
time_pid=""
cleanup() {
  [ -n "$time_pid" ] && kill -TERM "$(pgrep -P "$time_pid" -x queue-display || true)" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

video_args=(--video "$video")
[ -n "${QD_SOAK_NO_VIDEO:-}" ] && video_args=()
"$prefix/bin/queue-display-demo-server" --port 0 "${video_args[@]}" 2>"$tmp/server.log" &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q 'listening on' "$tmp/server.log" && break
  sleep 0.05
done
url="$(grep -o 'http://127.0.0.1:[0-9]*' "$tmp/server.log" | head -n 1)"
[ -n "$url" ] || { echo "soak-demo: the demo server did not start" >&2; cat "$tmp/server.log" >&2; exit 1; }

mkdir -p "$tmp/config/queue-display"
printf 'serverBaseUrl=%s\nspeechEngine=espeak\n' "$url" >"$tmp/config/queue-display/config.ini"

start=$EPOCHREALTIME
XDG_CONFIG_HOME="$tmp/config" QT_QPA_PLATFORM=xcb /usr/bin/time -v -o "$tmp/time.txt" "$prefix/bin/queue-display" \
  > >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$tmp/console.log") \
  2>"$tmp/diag.log" &
time_pid=$!

sleep "$seconds"
display_pid="$(pgrep -P "$time_pid" -x queue-display || true)"
[ -n "$display_pid" ] || { echo "soak-demo: the display ended early" >&2; tail -20 "$tmp/diag.log" >&2; exit 1; }
kill -TERM "$display_pid"
wait "$time_pid" || true
time_pid=""
sleep 0.2

first_at() { awk -v label="$1" 'index($2, label) == 1 { print $1; exit }' "$tmp/console.log"; }
ms() { awk -v a="$start" -v b="$1" 'BEGIN { if (b == "") print "n/a"; else printf "%.0f ms", (b - a) * 1000 }'; }
field() { sed -n "s/^[[:space:]]*$1: //p" "$tmp/time.txt"; }

frame="$(first_at 'dssadsads---')"
request="$(first_at 'body----')"
user="$(field 'User time (seconds)')"
sys="$(field 'System time (seconds)')"
echo "soak-demo: ${seconds} s of the installed display against the demo server"
echo "  start to first frame (first-frame line):   $(ms "$frame")"
echo "  start to first request after the frame:    $(ms "$request")"
echo "  peak resident memory:                      $(field 'Maximum resident set size (kbytes)') KiB"
echo "  CPU time:                                  ${user} s user + ${sys} s system" \
  "= $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }') s" \
  "($(awk -v u="$user" -v s="$sys" -v t="$seconds" 'BEGIN { printf "%.1f", 100 * (u + s) / t }') % of one core)"
echo "  passes acknowledged:                       $(grep -c 'update_list.php 200' "$tmp/server.log" || true)"
echo "  utterances spoken:                         $(grep -c ' text----' "$tmp/console.log" || true)"
echo "  video requests:                            $(grep -c 'add.mp4' "$tmp/server.log" || true)"
echo "  exit status:                               $(field 'Exit status')"
