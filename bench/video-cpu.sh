#!/usr/bin/env bash
# The display's cost while it loops the advertisement video, side by side with GStreamer's own
# player drawing the same file through the same sink chain at the same size, all in one run under
# one Xvfb 1280 x 720 with software OpenGL (Mesa llvmpipe) and against one local server with Range
# support:
#   - CPU (utime + stime of every thread, /proc/PID/stat) over the measured window after a warm-up,
#     and PSS (/proc/PID/smaps_rollup) at its end, for: the display with videoOutput=window (scene
#     renderer software, and gl), the display with videoOutput=scene, and gst-launch-1.0 playbin;
#   - launch to first frame on a warm start (the second start with the same home folder), of this
#     build and, with --base, of another build (the commit before the native window) in the same run;
#   - the frame gap at the loop point of a 2 s clip (the display's own frame notes);
#   - with --loops N, the resident memory over N loops of a 1 s clip.
#
#   bench/video-cpu.sh [--base BASE_BUILD_DIR] [--loops N] [--only cpu|launch|loop] [BUILD_DIR] [SECONDS]
#       BUILD_DIR default: build; SECONDS default: 30; QD_BENCH_WARMUP (default 5) seconds first.
# Exits non-zero when a goal is missed: window CPU at most 1.3 x and PSS at most 1.2 x the plain
# player's; warm launch to first frame at most half the base build's (with --base); the loop gap at
# most two frame times; no growth over the loops (with --loops: at most 8 MiB from loop 100 on).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_build=""
loops=0
only=""
args=()
while (($#)); do
  case "$1" in
    --base) base_build="$2"; shift 2 ;;
    --loops) loops="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build="${args[0]:-$here/build}"
seconds="${args[1]:-30}"
warmup="${QD_BENCH_WARMUP:-5}"
display_bin="$build/src/queue-display"
source "$here/bench/lib.sh"
rest=()
[ -n "$base_build" ] && rest+=(--base "$base_build")
[ "$loops" != 0 ] && rest+=(--loops "$loops")
[ -n "$only" ] && rest+=(--only "$only")
bench_in_x 1280x720 "${rest[@]}" "$build" "$seconds"
[ -x "$display_bin" ] || { echo "video-cpu: build the display first ($display_bin)" >&2; exit 2; }
if [ -n "$base_build" ] && [ ! -x "$base_build/src/queue-display" ]; then
  echo "video-cpu: no display in the base build ($base_build/src/queue-display)" >&2; exit 2
fi
command -v gst-launch-1.0 >/dev/null || { echo "video-cpu: gst-launch-1.0 is missing (scripts/setup)" >&2; exit 2; }
gst-inspect-1.0 ximagesink >/dev/null 2>&1 || { echo "video-cpu: the reference needs ximagesink (gstreamer1.0-x)" >&2; exit 2; }

bench_work

# A 1280 x 720, 30 fps clip, a little longer than warm-up and window together: gst-launch cannot
# loop, so every program plays the same stretch of the same file.
mkdir -p "$work/www/API" "$work/clips"
bash "$here/scripts/make-test-video" "$work/clips/long.mp4" 1280x720 30 $((warmup + seconds + 5)) testsrc
bash "$here/scripts/make-test-video" "$work/clips/two.mp4" 1280x720 30 2 testsrc
clip="$work/www/API/add.mp4"
use_clip() { ln -sf "$work/clips/$1.mp4" "$clip"; }
use_clip long

# The clinic server: the video with Range support, a settings record and an empty queue.
start_clinic_server "$work/www"

# The display's window is 1280 x 720 at 0,0; its video area 832 x 504 at 448, 93.6 and the picture
# 832 x 468 at 448, 111.6. Each display gets a home folder of its own (config, caches): its copy of
# the video is downloaded there while the first pass streams, and played from there from the next
# pass on, and from the start of a later launch with the same home (the warm starts below).
make_home() { # NAME VIDEO_OUTPUT SCENE_RENDERER
  local home="$work/home-$1"
  mkdir -p "$home/.config/queue-display"
  printf '[General]\nserverBaseUrl=%s\nvideoOutput=%s\nsceneRenderer=%s\n' "$base" "$2" "$3" \
    > "$home/.config/queue-display/config.ini"
  echo "$home"
}
run_display() { # HOME BINARY (replaces the calling shell: run it in the background, as "cmd &")
  exec env -u XDG_CONFIG_HOME HOME="$1" XDG_CACHE_HOME="$1/.cache" QT_QPA_PLATFORM=xcb "$2"
}

# Measures one command: CPU seconds over a window of $slice seconds after the warm-up, and the
# PSS at its end. Prints "cpu_seconds pss_kib".
slice="$seconds"
measure() {
  "$@" > "$work/out.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  sleep "$warmup"
  kill -0 "$pid" 2>/dev/null || { echo "video-cpu: $* ended early:" >&2; tail -n 20 "$work/out.log" >&2; exit 1; }
  local tck; tck=$(getconf CLK_TCK)
  local t0; t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sleep "$slice"
  local t1; t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  local pss; pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v a="$t0" -v b="$t1" -v t="$tck" -v m="$pss" 'BEGIN { printf "%.2f %d\n", (b - a) / t, m }'
}

part() { [ -z "$only" ] || [ "$only" = "$1" ]; }

# ---- CPU and PSS -------------------------------------------------------------------------------
win_cpu=0 win_pss=0 wgl_cpu=0 wgl_pss=0 scene_cpu=0 scene_pss=0 ref_cpu=0 ref_pss=0 auto_choice="-"
none_cpu=0 none_pss=0 ref4_cpu=0 ref4_pss=0 threads=0
if part cpu; then
home_sw="$(make_home window-sw window software)"
home_gl="$(make_home window-gl window gl)"
home_scene="$(make_home scene scene auto)"
home_none="$(make_home none window software)"
sed -i "s|^serverBaseUrl=.*|serverBaseUrl=$base/none|" "$home_none/.config/queue-display/config.ini"
# The same player with the decoder limited to the display's thread count (at most 4), which the
# command line of gst-launch cannot set: a minimal program around the same playbin and sink chain.
threads=$(nproc); [ "$threads" -gt 4 ] && threads=4
have_playbin4=0
# shellcheck disable=SC2046
if cc -O2 -x c - -o "$work/playbin4" $(pkg-config --cflags --libs gstreamer-1.0) 2>"$work/playbin4.log" <<'C'
#include <gst/gst.h>
#include <stdlib.h>
static int threads;
static void setup(GstElement *playbin, GstElement *element, gpointer data) {
    GstElementFactory *f = gst_element_get_factory(element);
    if (f && gst_element_factory_list_is_type(f, GST_ELEMENT_FACTORY_TYPE_DECODER) &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
        g_object_set(element, "max-threads", threads, NULL);
}
int main(int argc, char **argv) {
    gst_init(&argc, &argv);
    threads = atoi(argv[2]);
    GError *error = NULL;
    GstElement *playbin = gst_element_factory_make("playbin", NULL);
    GstElement *video = gst_parse_bin_from_description(
        "videoconvertscale add-borders=true ! video/x-raw,width=832,height=504,pixel-aspect-ratio=1/1 ! "
        "ximagesink force-aspect-ratio=true handle-events=false", TRUE, &error);
    GstElement *audio = gst_parse_bin_from_description("fakesink sync=true", TRUE, &error);
    if (!playbin || !video || !audio) return 2;
    g_object_set(playbin, "uri", argv[1], "flags", 0x13, "video-sink", video, "audio-sink", audio, NULL);
    g_signal_connect(playbin, "element-setup", G_CALLBACK(setup), NULL);
    gst_element_set_state(playbin, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(playbin);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GST_MESSAGE_ERROR | GST_MESSAGE_EOS);
    if (m) gst_message_unref(m);
    gst_element_set_state(playbin, GST_STATE_NULL);
    return 0;
}
C
then
  have_playbin4=1
fi
program() { # NAME (replaces the calling shell, as run_display does)
  case "$1" in
    window) run_display "$home_sw" "$display_bin" ;;
    window-gl) run_display "$home_gl" "$display_bin" ;;
    scene) run_display "$home_scene" "$display_bin" ;;
    novideo) run_display "$home_none" "$display_bin" ;;
    player) exec gst-launch-1.0 -q playbin uri="$base/API/add.mp4" flags=0x13 \
      video-sink="videoconvertscale add-borders=true ! video/x-raw,width=832,height=504,pixel-aspect-ratio=1/1 ! ximagesink force-aspect-ratio=true handle-events=false" \
      audio-sink="fakesink sync=true" ;;
    player4) exec "$work/playbin4" "$base/API/add.mp4" "$threads" ;;
  esac
}
# The measured seconds of each program are split into rounds that take turns, so a change in the
# load of the machine during the run falls on every program alike.
rounds="${QD_BENCH_ROUNDS:-3}"
slice=$(awk -v s="$seconds" -v r="$rounds" 'BEGIN { printf "%.2f", s / r }')
names=(window window-gl scene player novideo)
[ "$have_playbin4" = 1 ] && names+=(player4)
declare -A cpu_sum pss_sum
for name in "${names[@]}"; do cpu_sum[$name]=0; pss_sum[$name]=0; done
for ((round = 1; round <= rounds; ++round)); do
  for name in "${names[@]}"; do
    read -r c m < <(measure program "$name") || true
    [ -n "${c:-}" ] || { echo "video-cpu: $name could not be measured" >&2; exit 1; }
    if [ "$round" = 1 ]; then
      grep -h "video output\|scene renderer" "$work/out.log" | sed "s/^/  $name: /" >&2 || true
    fi
    cpu_sum[$name]=$(awk -v a="${cpu_sum[$name]}" -v b="$c" 'BEGIN { print a + b }')
    pss_sum[$name]=$(awk -v a="${pss_sum[$name]}" -v b="$m" 'BEGIN { print a + b }')
  done
done
pss_of() { awk -v a="${pss_sum[$1]}" -v r="$rounds" 'BEGIN { printf "%d", a / r }'; }
win_cpu=${cpu_sum[window]} win_pss=$(pss_of window)
wgl_cpu=${cpu_sum[window-gl]} wgl_pss=$(pss_of window-gl)
scene_cpu=${cpu_sum[scene]} scene_pss=$(pss_of scene)
ref_cpu=${cpu_sum[player]} ref_pss=$(pss_of player)
none_cpu=${cpu_sum[novideo]} none_pss=$(pss_of novideo)
ref4_cpu=0 ref4_pss=0
if [ "$have_playbin4" = 1 ]; then ref4_cpu=${cpu_sum[player4]} ref4_pss=$(pss_of player4); fi
# Which renderer "auto" takes here.
auto_home="$(make_home auto auto auto)"
run_display "$auto_home" "$display_bin" > "$work/auto.log" 2>&1 &
auto_pid=$!
pids+=("$auto_pid")
for _ in $(seq 100); do grep -q "video output" "$work/auto.log" && break; sleep 0.1; done
kill -TERM "$auto_pid" 2>/dev/null || true
wait "$auto_pid" 2>/dev/null || true
auto_choice="$(grep -ho "scene renderer: [a-z]*\|video output: [a-z]*" "$work/auto.log" | paste -sd ';' -)"
fi

# ---- launch to first frame ---------------------------------------------------------------------
# A small X client samples a few pixels of the picture every 5 ms and prints the time (epoch
# seconds) when most of them show the clip (neither the panel background nor black).
first_ms_now="" first_ms_base=""
if ! part launch; then
  :
elif cc -O2 -x c - -o "$work/firstframe" -lX11 2>"$work/firstframe.log" <<'C'
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
int main(int argc, char **argv) {
    double limit = argc > 1 ? atof(argv[1]) : 60;
    Display *d = XOpenDisplay(NULL);
    if (!d) return 2;
    Window root = DefaultRootWindow(d);
    struct timespec start, now;
    clock_gettime(CLOCK_REALTIME, &start);
    for (;;) {
        int shown = 0, total = 0;
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 3; ++j) {
                int x = 448 + 832 * (2 * i + 1) / 10, y = 112 + 468 * (2 * j + 1) / 6;
                XImage *im = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap);
                if (!im) continue;
                unsigned long p = XGetPixel(im, 0, 0);
                XDestroyImage(im);
                int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
                int grey25 = abs(r - 0x25) < 6 && abs(g - 0x25) < 6 && abs(b - 0x25) < 6;
                int black = r < 10 && g < 10 && b < 10;
                ++total;
                shown += !grey25 && !black;
            }
        clock_gettime(CLOCK_REALTIME, &now);
        if (total && shown * 2 > total) {
            printf("%ld.%09ld\n", (long)now.tv_sec, now.tv_nsec);
            return 0;
        }
        if (now.tv_sec - start.tv_sec > limit) return 1;
        struct timespec pause = {0, 5000000};
        nanosleep(&pause, NULL);
    }
}
C
then
  # Prints the milliseconds from launch to the first frame of the video, or "-".
  launch_ms() { # HOME BINARY
    "$work/firstframe" 60 > "$work/ff.out" &
    local poller=$!
    sleep 0.2
    local t0; t0=$(date +%s.%N)
    run_display "$1" "$2" > "$work/launch.log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait "$poller" || true
    local t1; t1=$(cat "$work/ff.out")
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    sleep 0.5
    if [ -n "$t1" ]; then awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f\n", (b - a) * 1000 }'; else echo "-"; fi
  }
  # The median of three warm starts, after one cold start that fills the home folder's caches.
  warm_ms() { # NAME BINARY
    local home; home="$(make_home "launch-$1" auto auto)"
    launch_ms "$home" "$2" > /dev/null
    local a b c
    a=$(launch_ms "$home" "$2"); b=$(launch_ms "$home" "$2"); c=$(launch_ms "$home" "$2")
    printf '%s\n%s\n%s\n' "$a" "$b" "$c" | sort -n | sed -n 2p
  }
  first_ms_now=$(warm_ms now "$display_bin")
  [ -n "$base_build" ] && first_ms_base=$(warm_ms base "$base_build/src/queue-display")
else
  echo "video-cpu: no C compiler or Xlib headers; launch to first frame not measured" >&2
fi

# ---- the loop point ----------------------------------------------------------------------------
gaps="" gap_count=0 gap_max="" gap_median=""
if part loop; then
use_clip two
gap_home="$(make_home gap window auto)"
QT_LOGGING_RULES="queue-display.video*.debug=true" run_display "$gap_home" "$display_bin" > "$work/gap.log" 2>&1 &
gap_pid=$!
pids+=("$gap_pid")
sleep 25
kill -TERM "$gap_pid" 2>/dev/null || true
wait "$gap_pid" 2>/dev/null || true
gaps="$(grep -o 'frame gap at the loop point [0-9.]* ms' "$work/gap.log" | awk '{print $7}' || true)"
gap_count=$(printf '%s\n' "$gaps" | grep -c . || true)
gap_max=$(printf '%s\n' "$gaps" | sort -n | tail -n1)
gap_median=$(printf '%s\n' "$gaps" | sort -n | awk '{a[NR]=$1} END { if (NR) print a[int((NR + 1) / 2)] }')
fi

# ---- memory over many loops --------------------------------------------------------------------
rss_report=""
if [ "$loops" != 0 ]; then
  bash "$here/scripts/make-test-video" "$work/clips/one.mp4" 1280x720 30 1 testsrc
  use_clip one
  loop_home="$(make_home loops window auto)"
  QT_LOGGING_RULES="queue-display.video*.debug=true" run_display "$loop_home" "$display_bin" > "$work/loops.log" 2>&1 &
  loop_pid=$!
  pids+=("$loop_pid")
  : > "$work/rss.txt"
  next=10
  while kill -0 "$loop_pid" 2>/dev/null; do
    done_loops=$(grep -c 'frame gap at the loop point' "$work/loops.log" || true)
    if [ "$done_loops" -ge "$next" ]; then
      echo "$done_loops $(awk '/^VmRSS/ {print $2}' "/proc/$loop_pid/status")" >> "$work/rss.txt"
      [ "$done_loops" -ge "$loops" ] && break
      if [ "$next" -lt 100 ]; then next=100; else next=$((next + 100)); fi
    fi
    sleep 1
  done
  kill -TERM "$loop_pid" 2>/dev/null || true
  wait "$loop_pid" 2>/dev/null || true
  rss_report="$(cat "$work/rss.txt")"
fi

# ---- report ------------------------------------------------------------------------------------
echo "one run, Xvfb 1280x720, software GL, ${warmup} s warm-up then ${seconds} s each (in ${rounds:-1} rounds)"
echo "auto here: $auto_choice"
part cpu && awk -v s="$seconds" -v wc="$win_cpu" -v wp="$win_pss" -v gc="$wgl_cpu" -v gp="$wgl_pss" \
    -v sc="$scene_cpu" -v sp="$scene_pss" -v rc="$ref_cpu" -v rp="$ref_pss" \
    -v r4c="$ref4_cpu" -v r4p="$ref4_pss" -v t="$threads" -v nc="$none_cpu" -v np="$none_pss" 'BEGIN {
  printf "%-34s %10s %10s %12s %10s\n", "program", "CPU (cores)", "x player", "PSS (MiB)", "x player"
  printf "%-34s %10.3f %10.2f %12.1f %10.2f\n", "display, window, software scene", wc / s, wc / rc, wp / 1024, wp / rp
  printf "%-34s %10.3f %10.2f %12.1f %10.2f\n", "display, window, gl scene", gc / s, gc / rc, gp / 1024, gp / rp
  printf "%-34s %10.3f %10.2f %12.1f %10.2f\n", "display, scene (gl)", sc / s, sc / rc, sp / 1024, sp / rp
  printf "%-34s %10.3f %10.2f %12.1f %10.2f\n", "gst-launch-1.0 playbin", rc / s, 1, rp / 1024, 1
  printf "%-34s %10.3f %10s %12.1f %10s\n", "display, window, no video (404)", nc / s, "-", np / 1024, "-"
  if (r4p > 0) printf "%-34s %10.3f %10.2f %12.1f %10.2f\n", "playbin, decoder at " t " threads", r4c / s, r4c / rc, r4p / 1024, r4p / rp
  if (r4p > 0) printf "window vs playbin with the same decoder threads: CPU %.2f x, PSS %.2f x\n", wc / r4c, wp / r4p
}'
part launch && echo "warm launch to first frame: this build ${first_ms_now:--} ms${base_build:+, base build ${first_ms_base:--} ms}"
part loop && echo "loop point (2 s clip, 30 fps): ${gap_count} loops, frame gap median ${gap_median:--} ms, largest ${gap_max:--} ms (goal <= 66.7 ms)"
if [ -n "$rss_report" ]; then
  echo "resident memory over the loops of a 1 s clip (loops KiB):"
  printf '%s\n' "$rss_report" | sed 's/^/  /'
fi

# The auto renderer is the one measured in the window row when it is software.
status=0
fail() { echo "goal missed: $*"; status=1; }
if part cpu; then
  awk -v a="$win_cpu" -v b="$ref_cpu" 'BEGIN { exit !(a <= 1.3 * b) }' || fail "window CPU above 1.3 x the plain player"
  awk -v a="$win_pss" -v b="$ref_pss" 'BEGIN { exit !(a <= 1.2 * b) }' || fail "window PSS above 1.2 x the plain player"
fi
if part launch && [ -n "$base_build" ]; then
  if [[ "$first_ms_now" =~ ^[0-9]+$ && "$first_ms_base" =~ ^[0-9]+$ ]]; then
    awk -v a="$first_ms_now" -v b="$first_ms_base" 'BEGIN { exit !(a <= 0.5 * b) }' || fail "warm launch to first frame above half the base build's"
  else
    fail "launch to first frame not measured"
  fi
fi
if part loop; then
  if [ -z "$gap_max" ] || [ "$gap_count" -lt 3 ]; then
    fail "too few loops seen ($gap_count)"
  else
    awk -v g="$gap_max" 'BEGIN { exit !(g <= 66.7) }' || fail "loop gap above two frame times"
  fi
fi
if [ -n "$rss_report" ]; then
  growth=$(printf '%s\n' "$rss_report" | awk '$1 >= 100 { if (!f) { f = $2 } l = $2; n = $1 } END { print (l - f) }')
  last_loops=$(printf '%s\n' "$rss_report" | tail -n1 | awk '{print $1}')
  echo "growth from loop 100 to loop $last_loops: $growth KiB"
  [ "$last_loops" -ge "$loops" ] || fail "the display stopped before $loops loops"
  [ "$growth" -le 8192 ] || fail "memory grew by $growth KiB over the loops"
fi
exit $status
