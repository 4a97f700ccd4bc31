#!/usr/bin/env bash
# CPU and peak memory of the display while it loops the advertisement video, next to GStreamer's
# own player showing the same file in a window of the same size (the cost of decoding and drawing
# alone). Both run one after the other under one Xvfb server, against a local server with Range
# support, and are measured over the same window of time after a warm-up.
#   bench/video-cpu.sh [BUILD_DIR] [SECONDS]      (default: build-video, 60)
# Prints one line per program and the ratios; exits non-zero when a ratio is above 1.3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-video}"
seconds="${2:-60}"
warmup="${QD_BENCH_WARMUP:-8}"
display_bin="$build/src/queue-display"
if [ -z "${QD_BENCH_IN_X:-}" ]; then
  export QD_BENCH_IN_X=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" "$build" "$seconds"
fi
[ -x "$display_bin" ] || { echo "video-cpu: build the display first ($display_bin)" >&2; exit 2; }
command -v gst-launch-1.0 >/dev/null || { echo "video-cpu: gst-launch-1.0 is missing (scripts/setup)" >&2; exit 2; }
gst-inspect-1.0 ximagesink >/dev/null 2>&1 || { echo "video-cpu: the reference needs ximagesink (gstreamer1.0-x)" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A 1280 x 720, 30 fps clip, a little longer than warm-up and window together: gst-launch cannot
# loop, so both play the same stretch of the same file (the display has looping on; its loop
# itself, one seek per pass, is covered by the tests).
clip="$work/www/API/add.mp4"
bash "$here/scripts/make-test-video" "$clip" 1280x720 30 $((warmup + seconds + 5)) testsrc

# The clinic server: the video with Range support, a settings record and an empty queue.
cat > "$work/server.py" <<'PY'
import http.server, os, re, sys
root = sys.argv[1]
settings = b'[{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"0.5","adv_volume":"0","BranchName":"Main Street"}]'
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def reply(self, status, body, ctype, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra: self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/API/initialize.php": self.reply(200, settings, "application/json; charset=utf-8")
        else: self.reply(200, b"[]", "application/json; charset=utf-8")
    def do_GET(self):
        path = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(path): return self.reply(404, b"", "text/plain")
        data = open(path, "rb").read()
        m = re.match(r"bytes=(\d*)-(\d*)$", self.headers.get("Range", ""))
        if not m: return self.reply(200, data, "video/mp4", [("Accept-Ranges", "bytes")])
        start = int(m.group(1)) if m.group(1) else len(data) - int(m.group(2))
        end = int(m.group(2)) if m.group(1) and m.group(2) else len(data) - 1
        end = min(end, len(data) - 1)
        self.reply(206, data[start:end + 1], "video/mp4",
                   [("Accept-Ranges", "bytes"), ("Content-Range", f"bytes {start}-{end}/{len(data)}")])
    do_HEAD = do_GET
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
srv.handle_error = lambda request, address: None  # a player that is stopped resets its connection
print(srv.server_address[1], flush=True)
srv.serve_forever()
PY
python3 "$work/server.py" "$work/www" > "$work/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(head -n1 "$work/port")"
base="http://127.0.0.1:$port"

# Qt Quick's own floor for the same window: a bare MediaPlayer and VideoOutput placed where the
# display's video area is (1280 x 720 window, area 832 x 504 at 448, 93.6), nothing else.
floor_bin=""
if pkg-config --exists Qt6Quick 2>/dev/null; then
  cat > "$work/floor.cpp" <<'CPP'
#include <QGuiApplication>
#include <QQuickView>
#include <QUrl>
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    view.resize(1280, 720);
    view.show();
    return app.exec();
}
CPP
  cat > "$work/floor.qml" <<QML
import QtQuick
import QtMultimedia
Rectangle {
    color: "#EEEEEE"
    Rectangle { x: 448; width: 832; height: 720; color: "#252525" }
    MediaPlayer { id: player; source: "$base/API/add.mp4"; videoOutput: output; loops: MediaPlayer.Infinite
                  Component.onCompleted: play() }
    Rectangle { x: 448; y: 93.6; width: 832; height: 504; color: "black" }
    VideoOutput { id: output; x: 448; y: 93.6; width: 832; height: 504; fillMode: VideoOutput.PreserveAspectFit }
}
QML
  # shellcheck disable=SC2046
  if g++ -std=c++17 -O2 -fPIC "$work/floor.cpp" -o "$work/floor" $(pkg-config --cflags --libs Qt6Quick Qt6Qml Qt6Gui) 2>"$work/floor.log"; then
    floor_bin="$work/floor"
  fi
fi

mkdir -p "$work/config/queue-display"
printf 'serverBaseUrl=%s\n' "$base" > "$work/config/queue-display/config.ini"

# Measures one command: CPU seconds (user + system, all threads) over the window after the warm-up,
# and the peak resident memory (VmHWM) at its end. Prints "cpu_seconds peak_kib".
measure() {
  "$@" > "$work/out.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  sleep "$warmup"
  kill -0 "$pid" 2>/dev/null || { echo "video-cpu: $1 ended early:" >&2; tail -n 20 "$work/out.log" >&2; exit 1; }
  local tck; tck=$(getconf CLK_TCK)
  local t0; t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sleep "$seconds"
  local t1; t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  local hwm; hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v a="$t0" -v b="$t1" -v t="$tck" -v m="$hwm" 'BEGIN { printf "%.2f %d\n", (b - a) / t, m }'
}

run_all() {
  # The display: its whole window (1280 x 720); the video area is 832 x 504, the picture 832 x 468.
  read -r display_cpu display_mem < <(XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb measure "$display_bin")
  # The reference: the same file from the same server, scaled into an 832 x 468 window.
  read -r ref_cpu ref_mem < <(measure gst-launch-1.0 -q playbin uri="$base/API/add.mp4" \
    video-sink="videoconvert ! videoscale ! video/x-raw,width=832,height=468 ! ximagesink" \
    audio-sink=fakesink flags=0x3)
  floor_cpu=0 floor_mem=0
  if [ -n "$floor_bin" ]; then
    read -r floor_cpu floor_mem < <(QT_QPA_PLATFORM=xcb measure "$floor_bin" "$work/floor.qml")
  fi
  # The display without a video (the file missing): what the rest of the display costs.
  mv "$clip" "$clip.away"
  read -r empty_cpu empty_mem < <(XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb measure "$display_bin")
  mv "$clip.away" "$clip"
  awk -v s="$seconds" -v dc="$display_cpu" -v dm="$display_mem" -v rc="$ref_cpu" -v rm="$ref_mem" \
      -v ec="$empty_cpu" -v em="$empty_mem" -v fc="$floor_cpu" -v fm="$floor_mem" 'BEGIN {
    printf "display:            cpu %6.2f s in %d s (%5.1f %% of one core), peak memory %7.1f MiB\n", dc, s, 100 * dc / s, dm / 1024
    printf "reference:          cpu %6.2f s in %d s (%5.1f %% of one core), peak memory %7.1f MiB\n", rc, s, 100 * rc / s, rm / 1024
    if (fm > 0) printf "Qt Quick floor:     cpu %6.2f s in %d s (%5.1f %% of one core), peak memory %7.1f MiB (bare MediaPlayer + VideoOutput, same window)\n", fc, s, 100 * fc / s, fm / 1024
    printf "display, no video:  cpu %6.2f s in %d s (%5.1f %% of one core), peak memory %7.1f MiB\n", ec, s, 100 * ec / s, em / 1024
    printf "video in display:   cpu %6.2f s, memory %7.1f MiB (display minus display without video)\n", dc - ec, (dm - em) / 1024
    cr = rc > 0 ? dc / rc : 0; mr = rm > 0 ? dm / rm : 0
    printf "ratio to the reference:     cpu %.2f x, memory %.2f x (goal: at most 1.3 x each)\n", cr, mr
    if (fm > 0) printf "ratio to the Qt Quick floor: cpu %.2f x, memory %.2f x\n", dc / fc, dm / fm
    exit (cr <= 1.3 && mr <= 1.3) ? 0 : 1 }'
}

run_all
