#!/usr/bin/env bash
# How soon the advertisement is on the screen after a launch, from the kept copy (warm starts),
# side by side in one run: this build, another build (--base) and, where it is installed or apt can
# install it, a Chromium kiosk page showing the same file in the same place of the same screen.
# A small X client samples the screen every 2 ms from just before each launch and prints, in
# milliseconds after the launch:
#   first pixels  - most sampled points outside the video area show the program's window;
#   shown         - most points of the picture show the advertisement (not the panel background,
#                   not black): the still of the kept copy, or the video's first frame;
#   moving        - the picture differs from what was first shown there (the video plays);
#   blank         - samples between shown and moving in which the picture was gone again
#                   (background or black): a blink at the hand-over; 0 is seamless;
#   PSS, CPU      - with --pss SECONDS: the proportional set size (/proc/PID/smaps_rollup) of the
#                   program and all its child processes (the browser's renderers and GPU process)
#                   that many seconds after the launch, the video looping, and their CPU (utime +
#                   stime, share of a core) over the 5 s before; also of a plain player, GStreamer's
#                   playbin drawing the same file through videoconvertscale into ximagesink at the
#                   picture's size (no start times: its window is not in the display's place).
#
#   bench/video-first-frame.sh [--base BASE_BUILD_DIR] [--starts N] [--no-browser] [--output window|scene]
#                              [--pss SECONDS] [BUILD_DIR]
#       defaults: 5 warm starts of each, the median printed; videoOutput auto; no PSS.
# The goals printed at the end: shown at most 0.33x the browser's moving, moving at most 0.45x,
# and first pixels no later than the base build's (with --base).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_build="" starts=5 browser=1 output=auto pss_after=0 args=()
while (($#)); do
  case "$1" in
    --base) base_build="$2"; shift 2 ;;
    --starts) starts="$2"; shift 2 ;;
    --no-browser) browser=0; shift ;;
    --output) output="$2"; shift 2 ;;
    --pss) pss_after="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build="${args[0]:-$here/build}"
if [ -z "${QD_BENCH_IN_X:-}" ]; then
  if [ "$browser" = 1 ] && ! command -v chromium > /dev/null; then
    if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
      echo "video-first-frame: installing chromium for the comparison (apt-get)" >&2
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium > /dev/null 2>&1 ||
        echo "video-first-frame: chromium could not be installed; measured without it" >&2
    else
      echo "video-first-frame: chromium is not installed (apt-get install chromium); measured without it" >&2
    fi
  fi
fi
source "$here/bench/lib.sh"
rest=(--starts "$starts" --output "$output" --pss "$pss_after")
[ -n "$base_build" ] && rest+=(--base "$base_build")
[ "$browser" = 0 ] && rest+=(--no-browser)
bench_in_x 1280x720 "${rest[@]}" "$build"
[ -x "$build/src/queue-display" ] || { echo "video-first-frame: build the display first" >&2; exit 2; }

bench_work

# A 1280 x 720, 30 fps advertisement, long enough that every start shows it moving.
bash "$here/scripts/make-test-video" "$work/clip.mp4" 1280x720 30 20 testsrc
start_demo_server "$build" "$work/clip.mp4"

# The display's window is 1280 x 720 at 0,0; its picture 832 x 468 at 448,111.6 (video area
# 832 x 504 at 448,93.6). The browser's page puts its video in the same place.
cc -O2 -x c - -o "$work/poll" -lX11 <<'C'
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
enum { PX = 448, PY = 112, PW = 832, PH = 468 };
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}
static int near(unsigned long p, int r0, int g0, int b0, int tol) {
    int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
    return abs(r - r0) <= tol && abs(g - g0) <= tol && abs(b - b0) <= tol;
}
static int differs(unsigned long a, unsigned long b) {
    for (int s = 0; s < 24; s += 8)
        if (abs((int)((a >> s) & 255) - (int)((b >> s) & 255)) > 48) return 1;
    return 0;
}
int main(int argc, char **argv) {
    double limit = argc > 1 ? atof(argv[1]) : 30;
    Display *d = XOpenDisplay(NULL);
    if (!d) return 2;
    Window root = DefaultRootWindow(d);
    /* Points outside the video area (left panel, header): the reference is the screen before. */
    int ox[40], oy[40], no = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 5; ++j) {
            ox[no] = i < 4 ? 20 + i * 100 : 460 + (i - 4) * 200;
            oy[no] = i < 4 ? 60 + j * 130 : 10 + j * 15;
            ++no;
        }
    unsigned long ref[40];
    XImage *whole = XGetImage(d, root, 0, 0, 1280, 720, AllPlanes, ZPixmap);
    if (!whole) return 2;
    for (int k = 0; k < no; ++k) ref[k] = XGetPixel(whole, ox[k], oy[k]);
    XDestroyImage(whole);
    double start = now(), first = 0, shown = 0, moving = 0;
    int blank = 0;
    XImage *still = NULL;
    while (!moving && now() - start < limit) {
        XImage *pic = XGetImage(d, root, PX, PY, PW, PH, AllPlanes, ZPixmap);
        double t = now();
        if (!first) {
            XImage *im = XGetImage(d, root, 0, 0, 1280, 720, AllPlanes, ZPixmap);
            int changed = 0;
            for (int k = 0; im && k < no; ++k) changed += XGetPixel(im, ox[k], oy[k]) != ref[k];
            if (im) XDestroyImage(im);
            if (changed * 2 > no) first = t;
        }
        int points = 0, ad = 0;
        for (int i = 0; pic && i < 5; ++i)
            for (int j = 0; j < 3; ++j) {
                unsigned long p = XGetPixel(pic, PW * (2 * i + 1) / 10, PH * (2 * j + 1) / 6);
                ++points;
                ad += !near(p, 0x25, 0x25, 0x25, 5) && !near(p, 0, 0, 0, 9);
            }
        int showing = points && ad * 2 > points;
        if (!shown && showing) {
            shown = t;
            still = pic;
            pic = NULL;
        } else if (shown && !showing) {
            ++blank;
        } else if (shown && showing && pic) {
            long count = 0;
            for (int y = 0; y < PH; y += 2)
                for (int x = 0; x < PW; x += 2) count += differs(XGetPixel(pic, x, y), XGetPixel(still, x, y));
            if (count * 200 > (long)(PW / 2) * (PH / 2)) moving = t;
        }
        if (pic) XDestroyImage(pic);
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, NULL);
    }
    printf("%.6f %.6f %.6f %d\n", first, shown, moving, blank);
    return 0;
}
C

cat > "$work/page.html" <<HTML
<!DOCTYPE html><html><body style="margin:0;background:#252525;overflow:hidden">
<div style="position:absolute;left:0;top:0;width:448px;height:720px;background:#ffffff"></div>
<video src="http://127.0.0.1:$port/API/add.mp4" autoplay muted loop playsinline
 style="position:absolute;left:448px;top:93.6px;width:832px;height:504px;background:#000;object-fit:contain"></video>
</body></html>
HTML

make_home() { # NAME
  local home="$work/home-$1"
  mkdir -p "$home/.config/queue-display"
  printf '[General]\nserverBaseUrl=http://127.0.0.1:%s\nvideoOutput=%s\n' "$port" "$output" \
    > "$home/.config/queue-display/config.ini"
  echo "$home"
}
run() { # WHICH HOME (replaces the calling shell)
  case "$1" in
    browser)
      exec chromium --no-sandbox --kiosk --no-first-run --no-default-browser-check --disable-gpu \
        --user-data-dir="$2/chromium" --window-position=0,0 --window-size=1280,720 \
        --autoplay-policy=no-user-gesture-required "file://$work/page.html" ;;
    this) exec env -u XDG_CONFIG_HOME HOME="$2" XDG_CACHE_HOME="$2/.cache" QT_QPA_PLATFORM=xcb \
      "$build/src/queue-display" ;;
    base) exec env -u XDG_CONFIG_HOME HOME="$2" XDG_CACHE_HOME="$2/.cache" QT_QPA_PLATFORM=xcb \
      "$base_build/src/queue-display" ;;
  esac
}
# A process and all its descendants, one PID a line.
tree_pids() { # PID
  local all=("$1") i=0
  while ((i < ${#all[@]})); do
    local kids; kids=$(cat /proc/"${all[$i]}"/task/*/children 2> /dev/null || true)
    for k in $kids; do all+=("$k"); done
    i=$((i + 1))
  done
  printf '%s\n' "${all[@]}"
}
# The PSS in KiB of a process and all its descendants.
tree_pss() { # PID
  local sum=0
  for p in $(tree_pids "$1"); do
    local kib; kib=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2> /dev/null || true)
    sum=$((sum + ${kib:-0}))
  done
  echo "$sum"
}
# The CPU ticks (utime + stime) of a process and all its descendants.
tree_ticks() { # PID
  local sum=0
  for p in $(tree_pids "$1"); do
    local t; t=$(awk '{ print $14 + $15 }' /proc/"$p"/stat 2> /dev/null || true)
    sum=$((sum + ${t:-0}))
  done
  echo "$sum"
}
sleep_until() { # T0 SECONDS: until SECONDS after T0
  sleep "$(awk -v t0="$1" -v s="$2" -v now="$(date +%s.%N)" 'BEGIN { d = t0 + s - now; print (d > 0 ? d : 0) }')"
}
# PSS (MiB) and CPU (share of a core over the 5 s before) of PID at pss_after seconds after T0.
cost_of() { # PID T0
  sleep_until "$2" "$((pss_after - 5))"
  local c0; c0=$(tree_ticks "$1")
  sleep_until "$2" "$pss_after"
  local c1; c1=$(tree_ticks "$1")
  awk -v k="$(tree_pss "$1")" -v a="$c0" -v b="$c1" -v t="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f %.3f", k / 1024, (b - a) / t / 5 }'
}
# One launch: prints "first shown moving blank pss cpu" in ms after the launch ("-" where not seen;
# PSS in MiB and CPU in cores, "-" without --pss).
launch() { # WHICH HOME
  if [ "$1" = player ]; then
    local t0; t0=$(date +%s.%N)
    gst-launch-1.0 -q playbin uri="file://$work/clip.mp4" flags=0x13 \
      video-sink="videoconvertscale add-borders=true ! video/x-raw,width=832,height=504,pixel-aspect-ratio=1/1 ! ximagesink force-aspect-ratio=true handle-events=false" \
      audio-sink="fakesink sync=true" > "$work/player.log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    local cost; cost=$(cost_of "$pid" "$t0")
    kill -TERM "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
    sleep 0.7
    echo "- - - 0 $cost"
    return
  fi
  "$work/poll" 30 > "$work/poll.out" &
  local poller=$!
  sleep 0.3
  local t0; t0=$(date +%s.%N)
  run "$1" "$2" > "$work/$1.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait "$poller" || true
  local cost="- -"
  [ "$pss_after" != 0 ] && cost=$(cost_of "$pid" "$t0")
  kill -TERM "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  sleep 0.7
  awk -v t0="$t0" -v cost="$cost" '{ for (i = 1; i <= 3; ++i) printf "%s ", ($i > 0 ? sprintf("%.0f", ($i - t0) * 1000) : "-"); print $4, cost }' \
    "$work/poll.out"
}

subjects=(this)
[ -n "$base_build" ] && subjects+=(base)
[ "$browser" = 1 ] && command -v chromium > /dev/null && subjects+=(browser)
if [ "$pss_after" != 0 ]; then
  ((pss_after >= 7)) || { echo "video-first-frame: --pss needs at least 7 seconds" >&2; exit 2; }
  subjects+=(player)
fi
declare -A home
# The first start of each fetches the video (the display keeps its copy, the browser caches it) and
# runs until the copy is in place, and, for a build that prepares a copy for the screen, until that
# one is made too (a display that has run a while has both).
prime() { # WHICH HOME
  run "$1" "$2" > "$work/$1-first.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local folder="$2/.cache/queue-display/queue-display"
  for _ in $(seq 200); do
    if [ "$1" = browser ]; then sleep 5; break; fi
    grep -q "video cache: new copy" "$work/$1-first.log" && break
    sleep 0.1
  done
  if [ "$1" != browser ]; then
    sleep 3
    if grep -q "video cache: preparing a copy for the screen" "$work/$1-first.log"; then
      for _ in $(seq 1200); do
        grep -q "video cache: the copy prepared for the screen .* was made\|video cache: no copy is prepared" \
          "$work/$1-first.log" && break
        sleep 0.1
      done
    fi
  fi
  sleep 1
  kill -TERM "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  sleep 0.5
  if [ "$1" != browser ] && ! ls "$folder"/advert-*.mp4 > /dev/null 2>&1; then
    echo "video-first-frame: the $1 display kept no copy" >&2
    exit 1
  fi
}
declare -A home
for s in "${subjects[@]}"; do
  [ "$s" = player ] && continue
  home[$s]="$(make_home "$s")"
  prime "$s" "${home[$s]}"
done
home[player]=
ls "${home[this]}/.cache/queue-display/queue-display/" | tr '\n' ' ' | sed 's/^/video-first-frame: kept by this build: /' >&2
echo >&2
for i in $(seq "$starts"); do
  for s in "${subjects[@]}"; do
    echo "$s $(launch "$s" "${home[$s]}")" >> "$work/results"
  done
done

median() { # SUBJECT COLUMN
  awk -v s="$1" -v c="$2" '$1 == s && $c != "-" { print $c }' "$work/results" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'
}
echo "warm launches from the kept copy, Xvfb 1280x720, median of $starts (ms after launch; videoOutput $output):"
printf '%-22s %12s %12s %12s %14s %9s %9s\n' "" "first pixels" "shown" "moving" "blank samples" "PSS MiB" "CPU"
for s in "${subjects[@]}"; do
  name="$s"
  [ "$s" = this ] && name="this build"
  [ "$s" = base ] && name="base build"
  [ "$s" = browser ] && name="chromium kiosk"
  [ "$s" = player ] && name="plain player"
  blanks=$(awk -v s="$s" '$1 == s { t += $5 } END { print t + 0 }' "$work/results")
  printf '%-22s %12s %12s %12s %14s %9s %9s\n' "$name" "$(median "$s" 2)" "$(median "$s" 3)" "$(median "$s" 4)" \
    "$blanks" "$(median "$s" 6)" "$(median "$s" 7)"
done
echo "each start:"
sed 's/^/  /' "$work/results"
status=0
if [[ " ${subjects[*]} " == *" browser "* ]]; then
  bm=$(median browser 4) ts=$(median this 3) tm=$(median this 4)
  if [[ "$bm" =~ ^[0-9]+$ && "$ts" =~ ^[0-9]+$ && "$tm" =~ ^[0-9]+$ ]]; then
    awk -v a="$ts" -v b="$tm" -v c="$bm" 'BEGIN {
      printf "this build against the browser'"'"'s launch to its video moving: shown %.2fx (goal 0.33x), moving %.2fx (goal 0.45x)\n", a / c, b / c }'
    awk -v a="$ts" -v b="$tm" -v c="$bm" 'BEGIN { exit !(a <= 0.33 * c && b <= 0.45 * c) }' || status=1
  fi
fi
if [[ " ${subjects[*]} " == *" player "* ]]; then
  awk -v a="$(median this 7)" -v b="$(median player 7)" -v c="$(median this 6)" -v d="$(median player 6)" \
    'BEGIN { if (b > 0 && d > 0) printf "this build against the plain player: CPU %.2fx, PSS %.2fx\n", a / b, c / d }'
fi
if [ -n "$base_build" ]; then
  tf=$(median this 2) bf=$(median base 2)
  if [[ "$tf" =~ ^[0-9]+$ && "$bf" =~ ^[0-9]+$ ]]; then
    echo "first pixels: this build $tf ms, base build $bf ms"
  fi
fi
exit "$status"
