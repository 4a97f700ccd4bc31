#!/usr/bin/env bash
# The frame gap at the loop point, for both ways of drawing the video and for a clip with and
# without a sound track, under Xvfb 1280 x 720 with software OpenGL, against a local server with
# Range support and validators. Each case starts cold (no kept copy: the first pass streams while
# the copy downloads, then the copy takes over at the loop boundary) and then warm (the kept copy
# from the start). The gaps are the players' own frame notes: the time from the last frame of one
# pass to the first of the next, as the frames reach the sink.
#
#   bench/video-loops.sh [--base BASE_BUILD_DIR] [BUILD_DIR] [SECONDS]
#       SECONDS per start (default 16); --base runs another build the same way, case by case in
#       turn with this one.
# Prints one line per build, output, clip and start; exits non-zero when a gap of this build is
# above two frame times (66.7 ms at 30 fps).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_build=""
args=()
while (($#)); do
  case "$1" in
    --base) base_build="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build="${args[0]:-$here/build}"
seconds="${args[1]:-16}"
source "$here/bench/lib.sh"
rest=()
[ -n "$base_build" ] && rest+=(--base "$base_build")
bench_in_x 1280x720 "${rest[@]}" "$build" "$seconds"
[ -x "$build/src/queue-display" ] || { echo "video-loops: build the display first ($build)" >&2; exit 2; }

bench_work

mkdir -p "$work/clips"
bash "$here/scripts/make-test-video" "$work/clips/silent.mp4" 1280x720 30 2 testsrc
bash "$here/scripts/make-test-video" "$work/clips/sound.mp4" 1280x720 30 2 testsrc sine

# The clinic server: the demo server with the clip as its video (ETag, 304, Range).

# One start of a display: its frame notes for SECONDS seconds.
run() { # BINARY HOME OUTPUT LOG
  mkdir -p "$2/.config/queue-display"
  printf '[General]\nserverBaseUrl=http://127.0.0.1:%s\nvideoOutput=%s\nvideoCheckSeconds=2\n' "$port" "$3" \
    > "$2/.config/queue-display/config.ini"
  env -u XDG_CONFIG_HOME HOME="$2" XDG_CACHE_HOME="$2/.cache" QT_QPA_PLATFORM=xcb \
    QT_LOGGING_RULES="queue-display.video*.debug=true" "$1" > "$4" 2>&1 &
  local pid=$!
  pids+=("$pid")
  sleep "$seconds"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# "loops median largest switch" of a log; "-" where there is none.
summary() { # LOG
  local gaps switch
  gaps="$(grep -o 'frame gap at the loop point [0-9.]* ms' "$1" | awk '{print $7}' || true)"
  switch="$(grep -o 'new source, frame gap [0-9.]* ms' "$1" | awk '{print $5}' | head -n1 || true)"
  printf '%s\n' "$gaps" | sort -n | awk -v s="${switch:--}" '
    NF { a[++n] = $1 }
    END { if (n) printf "%d %s %s %s\n", n, a[int((n + 1) / 2)], a[n], s; else printf "0 - - %s\n", s }'
}

status=0
printf '%-8s %-7s %-7s %-5s %6s %11s %12s %11s\n' build output clip start loops "median ms" "largest ms" "switch ms"
for clip in silent sound; do
  start_demo_server "$build" "$work/clips/$clip.mp4"
  for output in window scene; do
    for which in this base; do
      if [ "$which" = this ]; then bin="$build/src/queue-display"; else
        [ -n "$base_build" ] || continue
        bin="$base_build/src/queue-display"
      fi
      home="$work/home-$which-$output-$clip"
      for start in cold warm; do
        log="$work/$which-$output-$clip-$start.log"
        run "$bin" "$home" "$output" "$log"
        read -r n median largest switch <<< "$(summary "$log")"
        printf '%-8s %-7s %-7s %-5s %6s %11s %12s %11s\n' "$which" "$output" "$clip" "$start" "$n" "$median" "$largest" "$switch"
        if [ "$which" = this ]; then
          [ "$n" -ge 3 ] || { echo "  too few loops seen"; status=1; }
          for g in $largest $switch; do
            [ "$g" = - ] && continue
            awk -v g="$g" 'BEGIN { exit !(g <= 66.7) }' || { echo "  a gap above two frame times"; status=1; }
          done
        fi
      done
    done
  done
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
done
exit $status
