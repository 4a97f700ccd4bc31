#!/usr/bin/env bash
# The copy of the advertisement prepared for the screen, measured in one run under one Xvfb
# 1280 x 720 (software OpenGL) against one local server with Range support:
#   - video CPU (utime + stime of every thread, /proc/PID/stat) of the display playing its prepared
#     copy, of the display with prepareVideo=false (the kept copy scaled at every frame, as before),
#     and of GStreamer's own player (gst-launch-1.0 playbin into ximagesink at the area's size,
#     832 x 504, scaled by the same videoconvertscale) on the same 720p30 file; the three side by
#     side over the same slices of time, in rounds (the plain player plays the file once a round);
#   - SSIM (ffmpeg's ssim filter, over the picture without its borders) of the copy the display
#     prepared against the original scaled by the player's pipeline, for the demo clip
#     (scripts/make-demo-video) and a clip like a real advertisement (1920 x 1080, 30 fps, 30 s:
#     fine text in several sizes over a moving test picture, a scrolling ticker);
#   - the time the display took to prepare its copy of that 30 s 1080p clip (its log line).
#
#   bench/prepared-copy.sh [BUILD_DIR] [SECONDS]
#       BUILD_DIR default: build; SECONDS (measured per program, in all rounds) default: 30.
# Exits non-zero when a goal is missed: the display's video CPU at most 0.6 x the plain player's,
# SSIM at least 0.97 for each clip.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
seconds="${2:-30}"
source "$here/bench/lib.sh"
bench_in_x 1280x720 "$build" "$seconds"
display_bin="$build/src/queue-display"
[ -x "$display_bin" ] || { echo "prepared-copy: build the display first ($display_bin)" >&2; exit 2; }
for tool in gst-launch-1.0 ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "prepared-copy: $tool is missing (scripts/setup)" >&2; exit 2; }
done

bench_work

# The display's window is 1280 x 720; its video area 832 x 504, the 16:9 picture 832 x 468 in it.
area_w=832 area_h=504

# ---- clips -------------------------------------------------------------------------------------
mkdir -p "$work/www/API" "$work/clips"
warmup=4
rounds=3
slice=$(awk -v s="$seconds" -v r="$rounds" 'BEGIN { printf "%.2f", s / r }')
# The CPU clip: 720p30, long enough for the plain player (which cannot loop) to play a slice after
# its warm-up; the display loops it.
cpu_len=$(awk -v s="$slice" -v w="$warmup" 'BEGIN { printf "%d", s + w + 4 }')
bash "$here/scripts/make-test-video" "$work/clips/cpu.mp4" 1280x720 30 "$cpu_len" testsrc2
demo="$(bash "$here/scripts/make-demo-video")"
cp "$demo" "$work/clips/demo.mp4"
# Fine text (12 to 28 px) over a moving picture, and a ticker that scrolls across it.
font="$(fc-match -f '%{file}' 'DejaVu Sans' 2>/dev/null || true)"
fontopt=""
[ -n "$font" ] && [ -f "$font" ] && fontopt="fontfile=$font:"
text_filter="drawtext=${fontopt}text='Clinic opening hours Mon-Fri 07.30-19.00, Sat 08.00-13.00':fontsize=12:fontcolor=white:x=40:y=60:box=1:boxcolor=black@0.5"
text_filter+=",drawtext=${fontopt}text='Dr. A. Rahman - Room 12 - Cardiology - Please have your card ready':fontsize=16:fontcolor=yellow:x=40:y=100"
text_filter+=",drawtext=${fontopt}text='Flu vaccination now available at the front desk':fontsize=28:fontcolor=white:x=40:y=160:box=1:boxcolor=0x003366@0.8"
text_filter+=",drawtext=${fontopt}text='Free parking for patients - Pharmacy open until 22.00 - Call 0800 123 456 for appointments':fontsize=20:fontcolor=white:x=w-mod(t*180\\,w+1400):y=h-60:box=1:boxcolor=black@0.7"
if ! ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=30" \
  -vf "$text_filter" -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -movflags +faststart \
  "$work/clips/real.mp4"; then
  echo "prepared-copy: ffmpeg could not draw the text (no font?); the clip is the test picture alone" >&2
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=30" \
    -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -movflags +faststart "$work/clips/real.mp4"
fi
clip="$work/www/API/add.mp4"
use_clip() { ln -sf "$work/clips/$1.mp4" "$clip"; }

# ---- the clinic server: the video with Range support, a settings record, an empty queue --------
start_clinic_server "$work/www" --etag

make_home() { # NAME PREPARE_VIDEO
  local home="$work/home-$1"
  mkdir -p "$home/.config/queue-display"
  printf '[General]\nserverBaseUrl=%s\nvideoOutput=window\nsceneRenderer=software\nprepareVideo=%s\n' \
    "$base" "$2" > "$home/.config/queue-display/config.ini"
  echo "$home"
}
run_display() { # HOME (replaces the calling shell: run it in the background, as "cmd &")
  exec env -u XDG_CONFIG_HOME HOME="$1" XDG_CACHE_HOME="$1/.cache" QT_QPA_PLATFORM=xcb \
    "$display_bin"
}
# Waits until process PID has a file matching PATTERN open (the player has it), at most LIMIT s.
wait_open() { # PID PATTERN LIMIT
  local end=$((SECONDS + $3))
  while ((SECONDS < end)); do
    kill -0 "$1" 2>/dev/null || return 1
    if ls -l "/proc/$1/fd" 2>/dev/null | grep -q -- "$2"; then return 0; fi
    sleep 0.2
  done
  return 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# ---- the display's prepared copies: the two clips of the SSIM, the time to make one -------------
declare -A prepared made_in
for name in demo real; do
  use_clip "$name"
  home="$(make_home "ssim-$name" true)"
  run_display "$home" > "$work/$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  if ! wait_open "$pid" "prepared-${area_w}x${area_h}" 300; then
    echo "prepared-copy: the display prepared no copy of the $name clip:" >&2
    grep -i "cache\|video" "$work/$name.log" | tail -n 20 >&2
    exit 1
  fi
  file="$(ls "$home/.cache/queue-display/queue-display/"*.prepared-${area_w}x${area_h}-*.mkv | head -n1)"
  cp "$file" "$work/$name.prepared.mkv"
  prepared[$name]="$work/$name.prepared.mkv"
  made_in[$name]="$(grep -o "was made in [0-9.]* s" "$work/$name.log" | head -n1 | awk '{print $4}')"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done

# SSIM over the picture (832 x 468 at 0, 18 of the area): the original scaled and converted as the
# window player does it (videoconvertscale to RGB at the area's size in one pass), against the
# prepared copy as the player decodes it. The figure is ffmpeg's usual one, of both pictures in
# YUV 4:2:0 ("All", Y given too); the SSIM of the RGB channels is printed beside it, and that of two
# ways GStreamer scales the same original (scaled in YUV, then converted), as a measure of how much
# of the RGB figure is rounding at colour edges.
pic_h=$(( (area_w * 9 / 16) / 2 * 2 ))
pic_y=$(( (area_h - pic_h) / 2 ))
to_rgb() { # FILE OUT CHAIN...
  local file="$1" out="$2"; shift 2
  gst-launch-1.0 -q filesrc location="$file" ! decodebin ! "$@" ! filesink location="$out"
}
raw=(-f rawvideo -pix_fmt rgb24 -s "${area_w}x${area_h}")
crop="crop=$area_w:$pic_h:0:$pic_y"
ssim_of() { # A B yuv|rgb: the ssim line of ffmpeg
  local fmt=""
  [ "$3" = yuv ] && fmt=",format=yuv420p"
  ffmpeg -hide_banner -nostats "${raw[@]}" -i "$1" "${raw[@]}" -i "$2" \
    -lavfi "[0:v]$crop$fmt[a];[1:v]$crop$fmt[b];[a][b]ssim" -f null - 2>&1 | grep -o "SSIM.*"
}
declare -A ssim ssim_y ssim_rgb ssim_floor
for name in demo real; do
  to_rgb "$work/clips/$name.mp4" "$work/$name.ref.rgb" videoconvertscale add-borders=true ! \
    "video/x-raw,format=RGB,width=$area_w,height=$area_h,pixel-aspect-ratio=1/1"
  to_rgb "$work/clips/$name.mp4" "$work/$name.alt.rgb" videoconvertscale add-borders=true ! \
    "video/x-raw,width=$area_w,height=$area_h,pixel-aspect-ratio=1/1" ! videoconvert ! video/x-raw,format=RGB
  # The prepared copy holds the picture without the bands: placed in the area as the player does.
  to_rgb "${prepared[$name]}" "$work/$name.prep.rgb" videoconvertscale add-borders=true ! \
    "video/x-raw,format=BGRx,width=$area_w,height=$area_h,pixel-aspect-ratio=1/1" ! videoconvert ! video/x-raw,format=RGB
  line=$(ssim_of "$work/$name.prep.rgb" "$work/$name.ref.rgb" yuv)
  ssim[$name]=$(grep -o "All:[0-9.]*" <<<"$line" | cut -d: -f2)
  ssim_y[$name]=$(grep -o "Y:[0-9.]*" <<<"$line" | cut -d: -f2)
  ssim_rgb[$name]=$(ssim_of "$work/$name.prep.rgb" "$work/$name.ref.rgb" rgb | grep -o "All:[0-9.]*" | cut -d: -f2)
  ssim_floor[$name]=$(ssim_of "$work/$name.alt.rgb" "$work/$name.ref.rgb" rgb | grep -o "All:[0-9.]*" | cut -d: -f2)
  rm -f "$work/$name.ref.rgb" "$work/$name.alt.rgb" "$work/$name.prep.rgb"
done

# ---- video CPU ---------------------------------------------------------------------------------
use_clip cpu
home_prep="$(make_home cpu-prepared true)"
home_plain="$(make_home cpu-scaled false)"
# The displays run for the whole measurement (they loop); the plain player is started for each
# slice (it plays the file once).
run_display "$home_prep" > "$work/cpu-prepared.log" 2>&1 &
prep_pid=$!
pids+=("$prep_pid")
wait_open "$prep_pid" "prepared-${area_w}x${area_h}" 300 ||
  { echo "prepared-copy: the display did not play a prepared copy" >&2; tail -n 20 "$work/cpu-prepared.log" >&2; exit 1; }
run_display "$home_plain" > "$work/cpu-scaled.log" 2>&1 &
plain_pid=$!
pids+=("$plain_pid")
wait_open "$plain_pid" "advert-[0-9]*.mp4" 120 ||
  { echo "prepared-copy: the display without a prepared copy did not play its kept copy" >&2; exit 1; }
tck=$(getconf CLK_TCK)
add() { awk -v a="$1" -v b="$2" -v t="$tck" 'BEGIN { printf "%.3f", a + b / t }'; }
# The three run side by side; each round starts the plain player and measures all three over the
# same slice after its warm-up.
prep_cpu=0 plain_cpu=0 ref_cpu=0
for ((round = 1; round <= rounds; ++round)); do
  gst-launch-1.0 -q playbin uri="file://$work/clips/cpu.mp4" flags=0x13 \
    video-sink="videoconvertscale add-borders=true ! video/x-raw,width=$area_w,height=$area_h,pixel-aspect-ratio=1/1 ! ximagesink force-aspect-ratio=true handle-events=false" \
    audio-sink="fakesink sync=true" > "$work/player.log" 2>&1 &
  ref_pid=$!
  pids+=("$ref_pid")
  sleep "$warmup"
  kill -0 "$ref_pid" 2>/dev/null || { echo "prepared-copy: the plain player ended early" >&2; cat "$work/player.log" >&2; exit 1; }
  a0=$(cpu_ticks "$prep_pid") b0=$(cpu_ticks "$plain_pid") c0=$(cpu_ticks "$ref_pid")
  sleep "$slice"
  a1=$(cpu_ticks "$prep_pid") b1=$(cpu_ticks "$plain_pid") c1=$(cpu_ticks "$ref_pid")
  prep_cpu=$(add "$prep_cpu" $((a1 - a0))) plain_cpu=$(add "$plain_cpu" $((b1 - b0))) ref_cpu=$(add "$ref_cpu" $((c1 - c0)))
  kill -TERM "$ref_pid" 2>/dev/null || true
  wait "$ref_pid" 2>/dev/null || true
done
# Still the prepared copy at the end (no restart took the display back to the kept copy).
still_prepared=no
ls -l "/proc/$prep_pid/fd" 2>/dev/null | grep -q "prepared-${area_w}x${area_h}" && still_prepared=yes

total=$(awk -v s="$slice" -v r="$rounds" 'BEGIN { print s * r }')
share() { awk -v c="$1" -v t="$total" 'BEGIN { printf "%.3f", c / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
prep_share=$(share "$prep_cpu") plain_share=$(share "$plain_cpu") ref_share=$(share "$ref_cpu")

echo
echo "video CPU, 1280x720 30 fps clip in the ${area_w}x${area_h} area, $rounds rounds of $slice s each (share of a core):"
printf '| %-52s | %8s | %18s |\n' "program" "CPU" "x the plain player"
printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..54})" "----------" "--------------------"
printf '| %-52s | %8s | %18s |\n' "display, the copy prepared for the screen" "$prep_share" "$(ratio "$prep_share" "$ref_share")"
printf '| %-52s | %8s | %18s |\n' "display, prepareVideo=false (kept copy scaled)" "$plain_share" "$(ratio "$plain_share" "$ref_share")"
printf '| %-52s | %8s | %18s |\n' "gst-launch-1.0 playbin, videoconvertscale ! ximagesink" "$ref_share" "1.00"
echo "the display played its prepared copy to the end of the run: $still_prepared"
echo
echo "SSIM of the prepared copy against the original scaled by the pipeline (the ${area_w}x${pic_h} picture):"
printf '| %-44s | %9s | %9s | %9s | %24s |\n' "clip" "YUV All" "Y" "RGB" "RGB, two GStreamer scalings"
printf '| %-44s | %9s | %9s | %9s | %24s |\n' "demo (1280x720 25 fps, 10 s)" "${ssim[demo]}" "${ssim_y[demo]}" "${ssim_rgb[demo]}" "${ssim_floor[demo]}"
printf '| %-44s | %9s | %9s | %9s | %24s |\n' "fine text and motion (1920x1080 30 fps, 30 s)" "${ssim[real]}" "${ssim_y[real]}" "${ssim_rgb[real]}" "${ssim_floor[real]}"
echo
echo "time to prepare the copy (idle priority, one processor): demo clip ${made_in[demo]:-?} s, 30 s 1080p clip ${made_in[real]:-?} s"
printf '  sizes: original %s bytes, prepared %s bytes (30 s 1080p clip)\n' \
  "$(stat -c %s "$work/clips/real.mp4")" "$(stat -c %s "${prepared[real]}")"

fail=0
awk -v p="$prep_share" -v r="$ref_share" 'BEGIN { exit !(p <= 0.6 * r) }' ||
  { echo "goal missed: the display's video CPU is above 0.6 x the plain player's" >&2; fail=1; }
for name in demo real; do
  awk -v s="${ssim[$name]:-0}" 'BEGIN { exit !(s >= 0.97) }' ||
    { echo "goal missed: SSIM of the $name clip below 0.97" >&2; fail=1; }
done
[ "$still_prepared" = yes ] || { echo "goal missed: the display left its prepared copy" >&2; fail=1; }
exit "$fail"
