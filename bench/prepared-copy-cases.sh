#!/usr/bin/env bash
# The copy of the advertisement prepared for the screen in the cases a kiosk meets, each on an Xvfb
# screen of its own size, full screen, against one local clinic server:
#   1080p30     a 1920 x 1080 screen, a 1080p30 clip (30 s)
#   2160p-4k    a 3840 x 2160 screen, a 2160p30 clip (30 s)
#   1080p-4k    a 3840 x 2160 screen, a 1080p30 clip (30 s)
#   1080p60     a 1920 x 1080 screen, a 1080p60 clip (30 s)
#   5min-1080p  a 1920 x 1080 screen, a 1080p30 clip of 5 minutes
#   portrait    a 1080 x 1920 screen, a 1080p30 clip (30 s)
# The clips are fine text over a moving test picture with a scrolling ticker (x264 CRF 18, about
# 9 Mbit/s at 1080p30). For each case, in one run:
#   - the display's first start: the time it took to make its prepared copy (its log line), the
#     peak PSS of the child that made it and of the display with it (sampled every 0.5 s), the bytes
#     of the kept copy, of the prepared copy and of the whole cache folder;
#   - then, side by side over the same SECONDS: the display playing its prepared copy, the plain
#     player (gst-launch-1.0 playbin into videoconvertscale ! ximagesink at the video area's size)
#     and the kiosk browser (Debian's chromium, --kiosk, the video in a page at the area's size):
#     the CPU (utime + stime of the process and its children, as a share of one core) and the PSS.
#
#   bench/prepared-copy-cases.sh [--seconds N] [--no-browser] [--cases "1080p30 portrait ..."] [BUILD_DIR]
# Prints one line a case and the goals: the display's video CPU at most 0.35 x the plain player's,
# the child's peak PSS at most the plain player's, the folder at most videoCacheMaxMB (the default).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=20 browser=1 cases="1080p30 2160p-4k 1080p-4k 1080p60 5min-1080p portrait" build="$here/build" inner=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --no-browser) browser=0; shift ;;
    --cases) cases="$2"; shift 2 ;;
    --inner) inner="$2"; shift 2 ;;
    *) build="$1"; shift ;;
  esac
done
display_bin="$build/src/queue-display"
[ -x "$display_bin" ] || { echo "prepared-copy-cases: build the display first ($display_bin)" >&2; exit 2; }
for tool in gst-launch-1.0 ffmpeg python3 xvfb-run; do
  command -v "$tool" > /dev/null || { echo "prepared-copy-cases: $tool is missing (scripts/setup)" >&2; exit 2; }
done
if [ "$browser" = 1 ] && ! command -v chromium > /dev/null; then
  echo "prepared-copy-cases: chromium is not installed (apt-get install chromium); measured without it" >&2
  browser=0
fi

spec_of() { # CASE -> screen clip fps length
  case "$1" in
    1080p30) echo "1920x1080 1920x1080 30 30" ;;
    2160p-4k) echo "3840x2160 3840x2160 30 30" ;;
    1080p-4k) echo "3840x2160 1920x1080 30 30" ;;
    1080p60) echo "1920x1080 1920x1080 60 30" ;;
    5min-1080p) echo "1920x1080 1920x1080 30 300" ;;
    portrait) echo "1080x1920 1920x1080 30 30" ;;
    *) echo "prepared-copy-cases: no case $1" >&2; exit 2 ;;
  esac
}

if [ -z "$inner" ]; then
  printf '%-11s %-9s %-9s %6s %6s %5s %6s %6s %7s %7s %6s %6s %6s %6s %6s %6s %6s\n' \
    case area copy keptMB prepMB x folder makeS childPSS dispPSS plainPS browPS dispCPU plainC browC "x" ok
  fail=0
  for c in $cases; do
    read -r screen _ _ _ <<< "$(spec_of "$c")"
    args=(--inner "$c" --seconds "$seconds")
    [ "$browser" = 0 ] && args+=(--no-browser)
    if ! xvfb-run -a -s "-screen 0 ${screen}x24" bash "$0" "${args[@]}" "$build"; then
      fail=1
    fi
  done
  echo "goals: display video CPU <= 0.35 x the plain player; the child's peak PSS <= the plain player's;"
  echo "       folder <= videoCacheMaxMB (default); the prepared copy <= 1.5 x the kept copy"
  exit "$fail"
fi

# ---- one case, in its X server -----------------------------------------------------------------
export LIBGL_ALWAYS_SOFTWARE=1
source "$here/bench/lib.sh"
bench_work
read -r screen clip fps length <<< "$(spec_of "$inner")"
sw=${screen%x*} sh=${screen#*x} cw=${clip%x*} ch=${clip#*x}

mkdir -p "$work/www/API"
font="$(fc-match -f '%{file}' 'DejaVu Sans' 2> /dev/null || true)"
fontopt=""
[ -n "$font" ] && [ -f "$font" ] && fontopt="fontfile=$font:"
k=$(awk -v h="$ch" 'BEGIN { printf "%.3f", h / 1080 }')
px() { awk -v k="$k" -v v="$1" 'BEGIN { printf "%d", v * k }'; }
text="drawtext=${fontopt}text='Clinic opening hours Mon-Fri 07.30-19.00, Sat 08.00-13.00':fontsize=$(px 12):fontcolor=white:x=40:y=$(px 60):box=1:boxcolor=black@0.5"
text+=",drawtext=${fontopt}text='Dr. A. Rahman - Room 12 - Cardiology - Please have your card ready':fontsize=$(px 16):fontcolor=yellow:x=40:y=$(px 100)"
text+=",drawtext=${fontopt}text='Flu vaccination now available at the front desk':fontsize=$(px 28):fontcolor=0xE33726:x=40:y=$(px 160):box=1:boxcolor=white@0.9"
text+=",drawtext=${fontopt}text='Free parking for patients - Pharmacy open until 22.00 - Call 0800 123 456':fontsize=$(px 20):fontcolor=white:x=w-mod(t*180\\,w+$(px 1400)):y=h-$(px 60):box=1:boxcolor=black@0.7"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=${clip}:rate=${fps}:duration=${length}" -vf "$text" \
  -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -threads 4 -movflags +faststart "$work/www/API/add.mp4"
start_clinic_server "$work/www" --etag

home="$work/home"
mkdir -p "$home/.config/queue-display"
printf '[General]\nserverBaseUrl=%s\nvideoOutput=window\nsceneRenderer=software\nfullScreen=true\n' "$base" \
  > "$home/.config/queue-display/config.ini"
folder="$home/.cache/queue-display/queue-display"

tree_pids() { # PID: it and all its descendants
  local all=("$1") i=0
  while ((i < ${#all[@]})); do
    local kids
    kids=$(cat /proc/"${all[$i]}"/task/*/children 2> /dev/null || true)
    for kid in $kids; do all+=("$kid"); done
    i=$((i + 1))
  done
  printf '%s\n' "${all[@]}"
}
tree_pss() { # PID: KiB
  local sum=0
  for p in $(tree_pids "$1"); do
    local kib
    kib=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2> /dev/null || true)
    sum=$((sum + ${kib:-0}))
  done
  echo "$sum"
}
tree_ticks() { # PID
  local sum=0
  for p in $(tree_pids "$1"); do
    local t
    t=$(awk '{ print $14 + $15 }' /proc/"$p"/stat 2> /dev/null || true)
    sum=$((sum + ${t:-0}))
  done
  echo "$sum"
}
child_pss() { # DISPLAY_PID: the PSS of its queue-display-prepare child, KiB
  local sum=0
  for p in $(tree_pids "$1"); do
    [ "$p" = "$1" ] && continue
    grep -q "queue-display-p" /proc/"$p"/comm 2> /dev/null || continue
    local kib
    kib=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2> /dev/null || true)
    sum=$((sum + ${kib:-0}))
  done
  echo "$sum"
}

# The window output's notes tell when the prepared copy has taken over (its hand-overs).
env -u XDG_CONFIG_HOME HOME="$home" XDG_CACHE_HOME="$home/.cache" QT_QPA_PLATFORM=xcb \
  QT_LOGGING_RULES="queue-display.video.window.debug=true" "$display_bin" > "$work/display.log" 2>&1 &
display=$!
pids+=("$display")
peak_child=0 peak_display=0
end=$((SECONDS + 1200))
while ((SECONDS < end)); do
  kill -0 "$display" 2> /dev/null || { echo "prepared-copy-cases: the display ended ($inner)" >&2; tail -n 20 "$work/display.log" >&2; exit 1; }
  cp=$(child_pss "$display")
  dp=$(tree_pss "$display")
  ((cp > peak_child)) && peak_child=$cp
  ((dp > peak_display)) && peak_display=$dp
  # The player plays the prepared copy: it has it open (not the check of its partial file), no
  # longer the kept copy, and the copy has taken over from the pass on screen (it is opened ahead
  # and takes over at the end of that pass: the first pass, streamed from the server, plays to its
  # end, for a 5-minute clip 5 minutes).
  fds=$(ls -l "/proc/$display/fd" 2> /dev/null || true)
  if grep -qE -- 'prepared-[0-9x-]+\.mkv$' <<< "$fds" && ! grep -qE -- 'advert-[0-9]+\.mp4$' <<< "$fds" &&
    awk '/next source open .*prepared-[0-9x-]+\.mkv/ { opened = 1 } opened && /video: new source/ { found = 1 }
         END { exit !found }' "$work/display.log"; then
    sleep 2
    break
  fi
  if grep -q "no copy is prepared" "$work/display.log"; then break; fi
  sleep 0.5
done
area=$(grep -o "preparing a copy for the screen at [0-9]*x[0-9]*" "$work/display.log" | head -n1 | awk '{print $NF}')
area=${area:-?x?}
made=$(grep -o "was made in [0-9.]* s" "$work/display.log" | head -n1 | awk '{print $4}')
prepared=$(ls "$folder"/*.prepared-*.mkv 2> /dev/null | head -n1 || true)
kept=$(ls "$folder"/advert-*.mp4 2> /dev/null | head -n1 || true)
copy_size="-"
[ -n "$prepared" ] && copy_size=$(gst-launch-1.0 -v filesrc location="$prepared" ! decodebin ! fakesink num-buffers=1 2>&1 |
  grep -o "video/x-raw.*" | head -n1 | sed -E 's/.*width=\(int\)([0-9]+).*height=\(int\)([0-9]+).*/\1x\2/')
kept_b=$(stat -c %s "$kept" 2> /dev/null || echo 0)
prep_b=$(stat -c %s "$prepared" 2> /dev/null || echo 0)
folder_b=$(du -sb "$folder" | awk '{print $1}')
aw=${area%x*} ah=${area#*x}
[ "$aw" = "?" ] && { aw=$((sw * 65 / 100)); ah=$((sh * 7 / 10)); }

# ---- side by side: the display (its prepared copy), the plain player, the browser ---------------
gst-launch-1.0 -q playbin uri="file://$work/www/API/add.mp4" flags=0x13 \
  video-sink="videoconvertscale add-borders=true ! video/x-raw,format=BGRx,width=$aw,height=$ah,pixel-aspect-ratio=1/1 ! ximagesink" \
  audio-sink=fakesink > /dev/null 2>&1 &
plain=$!
pids+=("$plain")
browser_pid=""
if [ "$browser" = 1 ]; then
  cat > "$work/page.html" << HTML
<!DOCTYPE html><html><body style="margin:0;background:#252525;overflow:hidden">
<video src="$base/API/add.mp4" autoplay muted loop playsinline
 style="position:absolute;right:0;top:$((sh - ah))px;width:${aw}px;height:${ah}px;background:#000;object-fit:contain"></video>
</body></html>
HTML
  chromium --no-sandbox --kiosk --no-first-run --no-default-browser-check --disable-gpu \
    --user-data-dir="$work/chromium" --window-position=0,0 --window-size="$sw,$sh" \
    --autoplay-policy=no-user-gesture-required "file://$work/page.html" > /dev/null 2>&1 &
  browser_pid=$!
  pids+=("$browser_pid")
fi
sleep 4
hz=$(getconf CLK_TCK)
d0=$(tree_ticks "$display") p0=$(tree_ticks "$plain") b0=0
[ -n "$browser_pid" ] && b0=$(tree_ticks "$browser_pid")
sleep "$seconds"
d1=$(tree_ticks "$display") p1=$(tree_ticks "$plain") b1=0
[ -n "$browser_pid" ] && b1=$(tree_ticks "$browser_pid")
dpss=$(tree_pss "$display") ppss=$(tree_pss "$plain") bpss=0
[ -n "$browser_pid" ] && bpss=$(tree_pss "$browser_pid")
kill -0 "$plain" 2> /dev/null || echo "prepared-copy-cases: the plain player ended before the measurement did ($inner)" >&2

awk -v c="$inner" -v area="$area" -v copy="$copy_size" -v kb="$kept_b" -v pb="$prep_b" -v fb="$folder_b" \
  -v made="${made:--}" -v pc="$peak_child" -v pd="$peak_display" -v pp="$ppss" -v bp="$bpss" \
  -v dt=$((d1 - d0)) -v pt=$((p1 - p0)) -v bt=$((b1 - b0)) -v hz="$hz" -v s="$seconds" -v br="$browser" 'BEGIN {
  mb = 1048576
  dc = dt / hz / s; pcpu = pt / hz / s; bc = bt / hz / s
  ratio = pcpu > 0 ? dc / pcpu : 0
  ok = (ratio <= 0.35 && pc / 1024 <= pp / 1024 && fb <= 2048 * mb && (pb == 0 || pb <= 1.5 * kb)) ? "yes" : "NO"
  printf "%-11s %-9s %-9s %6.1f %6.1f %5.2f %6.1f %6s %7.0f %7.0f %6.0f %6s %6.3f %6.3f %6s %6.2f %6s\n",
    c, area, copy, kb / mb, pb / mb, kb ? pb / kb : 0, fb / mb, made, pc / 1024, pd / 1024, pp / 1024,
    br ? sprintf("%.0f", bp / 1024) : "-", dc, pcpu, br ? sprintf("%.3f", bc) : "-", ratio, ok
}'
