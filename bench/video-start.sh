#!/usr/bin/env bash
# Starts of the display from its kept copy of the advertisement, over and over: each start runs for
# a few seconds under Xvfb against a local server, and its diagnostic log is searched for a player
# that broke off or was started again ("video playback stopped", "video restarted"). A start from
# the kept copy reads the video from disk at once, while the window is still setting up its
# rendering: the start-up race of the scene output shows here.
#
#   bench/video-start.sh [--base BASE_BUILD_DIR] [--output scene|window] [--starts N] [BUILD_DIR]
#       defaults: scene, 100 starts, 3 s each (QD_BENCH_START_SECONDS); --base runs another build
#       the same way, a start of each in turn.
# Exits non-zero when a start of this build broke off or restarted.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_build="" output=scene starts=100 args=()
while (($#)); do
  case "$1" in
    --base) base_build="$2"; shift 2 ;;
    --output) output="$2"; shift 2 ;;
    --starts) starts="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build="${args[0]:-$here/build}"
seconds="${QD_BENCH_START_SECONDS:-3}"
source "$here/bench/lib.sh"
rest=(--output "$output" --starts "$starts")
[ -n "$base_build" ] && rest+=(--base "$base_build")
bench_in_x 1280x720 "${rest[@]}" "$build"

bench_work

bash "$here/scripts/make-test-video" "$work/clip.mp4" 1280x720 30 2 testsrc
start_demo_server "$build" "$work/clip.mp4"

start() { # BINARY HOME LOG
  mkdir -p "$2/.config/queue-display"
  printf '[General]\nserverBaseUrl=http://127.0.0.1:%s\nvideoOutput=%s\n' "$port" "$output" \
    > "$2/.config/queue-display/config.ini"
  env -u XDG_CONFIG_HOME HOME="$2" XDG_CACHE_HOME="$2/.cache" QT_QPA_PLATFORM=xcb "$1" > "$3" 2>&1 &
  local pid=$!
  pids+=("$pid")
  sleep "$seconds"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

builds=(this)
[ -n "$base_build" ] && builds+=(base)
declare -A failed
for which in "${builds[@]}"; do
  failed[$which]=0
  bin="$build/src/queue-display"
  [ "$which" = base ] && bin="$base_build/src/queue-display"
  # The first start downloads the copy; every start after it begins from the copy.
  start "$bin" "$work/home-$which" "$work/first-$which.log"
  ls "$work/home-$which/.cache/queue-display/queue-display/"advert-*.mp4 > /dev/null 2>&1 ||
    { echo "video-start: $which kept no copy" >&2; exit 1; }
done
for i in $(seq "$starts"); do
  for which in "${builds[@]}"; do
    bin="$build/src/queue-display"
    [ "$which" = base ] && bin="$base_build/src/queue-display"
    log="$work/start-$which.log"
    start "$bin" "$work/home-$which" "$log"
    if grep -q -e 'video playback stopped' -e 'video restarted' "$log"; then
      failed[$which]=$((failed[$which] + 1))
      grep -h -e 'video playback stopped' "$log" | head -n1 | sed "s/^/  $which start $i: /"
    fi
  done
done
for which in "${builds[@]}"; do
  echo "$which: $starts starts of videoOutput=$output from the kept copy, ${failed[$which]} broke off or restarted"
done
[ "${failed[this]}" -eq 0 ]
