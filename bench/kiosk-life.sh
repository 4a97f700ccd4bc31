#!/usr/bin/env bash
# A kiosk PC's life, for two builds side by side in one run (each display with an X server, a
# demo server, a sound server and folders of its own): the sound server started after the display,
# then killed and started again; the screen's mode changed under a full-screen window (RandR); a
# second start of the same display; the wall clock set three hours forward (libfaketime); a
# start on a full disk (a small tmpfs in a mount namespace of its own; needs root).
#
#   bench/kiosk-life.sh [--base BUILD] [--cases "sound screen second clock disk"] [BUILD]
#                                                  (BUILD defaults to ./build)
#
# Prints one line a case and build. Needs Xvfb, xrandr, xwininfo, pulseaudio and pactl, faketime,
# curl; a case whose tools are missing says so.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/bench/lib.sh"

base=""
cases="sound screen second clock disk"
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base="$(cd "$2" && pwd)"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    *) break ;;
  esac
done
build="$(cd "${1:-$here/build}" && pwd)"
bench_work

# An X server of its own (one screen, RandR modes kept: -noreset); sets xdisp.
start_x() { # NAME
  Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset > "$work/$1.xnum" 2> /dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$1.xnum" ] && break; sleep 0.05; done
  xdisp=":$(head -n1 "$work/$1.xnum")"
}

# A display of BUILD in folder DIR with config.ini holding the given lines; sets dpid.
start_display() { # BUILD DIR ENV... -- LINES...
  local bin="$1/src/queue-display" dir="$2"
  shift 2
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  mkdir -p "$dir/config/queue-display" "$dir/cache"
  printf '%s\n' "$@" > "$dir/config/queue-display/config.ini"
  env XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" QT_QPA_PLATFORM=xcb "${envs[@]}" \
    "$bin" > "$dir/console.log" 2> "$dir/display.log" &
  dpid=$!
  pids+=("$dpid")
}

status_port() { grep -o 'listening on http://127.0.0.1:[0-9]*' "$1/display.log" | head -n1 | sed 's/.*://'; }
status_of() { curl -s -m 5 -H "Authorization: Bearer life" "http://127.0.0.1:$(status_port "$1")/status"; }
json() { python3 -c 'import json,sys
d=json.load(sys.stdin)
for k in sys.argv[1].split("."):
    d=d.get(k) if isinstance(d,dict) else None
print("-" if d is None else d)' "$1"; }

pulse() { # DIR start|kill
  local rt="$1/pulse"
  if [ "$2" = start ]; then
    mkdir -p "$rt" && chmod 700 "$rt"
    rm -f "$rt/native" # a killed server leaves its socket behind
    HOME="$1" XDG_RUNTIME_DIR="$rt" PULSE_RUNTIME_PATH="$rt/p" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
      --use-pid-file=no -L "module-null-sink sink_name=life" \
      -L "module-native-protocol-unix auth-anonymous=1 socket=$rt/native" > /dev/null 2>&1 &
    echo $! > "$1/pulse.pid"
    pids+=($!)
  else
    kill -9 "$(cat "$1/pulse.pid")" 2> /dev/null || true
  fi
}

case_sound() { # LABEL BUILD
  local dir="$work/sound-$1"
  mkdir -p "$dir"
  start_x "sound-$1"
  # The demo server without a video, with a fixed queue whose first item is due at every pass (two
  # calls every 28 s): the calls are what counts here.
  "$build/tools/demo-server/queue-display-demo-server" --port 0 --queue "$here/tests/data/e2e_queue.json" \
    > /dev/null 2> "$dir/server.log" &
  pids+=($!)
  port=""
  for _ in $(seq 100); do
    port=$(grep -o 'http://127.0.0.1:[0-9]*' "$dir/server.log" | head -n1 | sed 's/.*://' || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  start_display "$2" "$dir" DISPLAY="$xdisp" PULSE_SERVER="unix:$dir/pulse/native" -- \
    "serverBaseUrl=http://127.0.0.1:$port" speechEngine=espeak statusListen=127.0.0.1:0 statusToken=life
  # The playback streams the sound server gets, by their numbers (each call opens one).
  (
    while sleep 0.3; do
      PULSE_SERVER="unix:$dir/pulse/native" pactl list short sink-inputs 2> /dev/null | cut -f1 | sed "s/^/$(cat "$dir/pulse.pid" 2> /dev/null)-/"
    done > "$dir/streams"
  ) &
  pids+=($!)
  sleep 10
  pulse "$dir" start # started after the display
  sleep 50
  local streams1
  streams1=$(sort -u "$dir/streams" | wc -l)
  local s1
  s1="$(status_of "$dir")"
  pulse "$dir" kill
  sleep 20
  pulse "$dir" start # started again
  sleep 45
  local s2
  s2="$(status_of "$dir")"
  local streams2
  streams2=$(( $(sort -u "$dir/streams" | wc -l) - streams1 ))
  printf '%-6s sound   server started 10 s after the display, 50 s later: %s streams heard, spoken %s silent %s output %s; killed 20 s and started again, 45 s later: %s streams heard, spoken %s silent %s output %s\n' \
    "$1" "$streams1" "$(json speech.utterances.spoken <<< "$s1")" "$(json speech.utterances.silent <<< "$s1")" \
    "$(json speech.audioOutput <<< "$s1")" "$streams2" "$(json speech.utterances.spoken <<< "$s2")" \
    "$(json speech.utterances.silent <<< "$s2")" "$(json speech.audioOutput <<< "$s2")"
  kill "$dpid" 2> /dev/null
}

window_size() { DISPLAY="$1" xwininfo -root -tree | grep '("queue-display" "queue-display")' | grep -o '[0-9]*x[0-9]*+' | sed 's/+$//' | sort -t x -k1 -n | tail -n1; }

case_screen() { # LABEL BUILD
  local dir="$work/screen-$1"
  mkdir -p "$dir"
  start_x "screen-$1"
  start_display "$2" "$dir" DISPLAY="$xdisp" -- serverBaseUrl=http://127.0.0.1:9 speechEngine=espeak fullScreen=true
  sleep 6
  local before
  before="$(window_size "$xdisp")"
  DISPLAY="$xdisp" xrandr --newmode qd720 74.25 1280 1390 1430 1650 720 725 730 750 > /dev/null 2>&1
  DISPLAY="$xdisp" xrandr --addmode screen qd720 && DISPLAY="$xdisp" xrandr --output screen --mode qd720
  sleep 5
  local small
  small="$(window_size "$xdisp")"
  DISPLAY="$xdisp" xrandr --output screen --mode 1920x1080
  sleep 5
  printf '%-6s screen  full screen at 1920x1080: window %s; mode 1280x720, 5 s later: window %s; 1920x1080 again, 5 s later: window %s\n' \
    "$1" "$before" "$small" "$(window_size "$xdisp")"
  kill "$dpid" 2> /dev/null
}

case_second() { # LABEL BUILD
  local dir="$work/second-$1"
  mkdir -p "$dir"
  start_x "second-$1"
  start_display "$2" "$dir" DISPLAY="$xdisp" -- serverBaseUrl=http://127.0.0.1:9 speechEngine=espeak fullScreen=true \
    statusListen=127.0.0.1:0 statusToken=life
  local first=$dpid
  sleep 6
  mkdir -p "$dir/2"
  env XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" QT_QPA_PLATFORM=xcb DISPLAY="$xdisp" \
    "$2/src/queue-display" > /dev/null 2> "$dir/2/display.log" &
  local second=$!
  pids+=("$second")
  local code="still running after 20 s"
  for _ in $(seq 200); do
    if ! kill -0 "$second" 2> /dev/null; then wait "$second"; code="ended with $?"; break; fi
    sleep 0.1
  done
  local folders
  folders="$(ls "$dir/cache/queue-display" 2> /dev/null | tr '\n' ' ')"
  local answers
  answers="$(curl -s -o /dev/null -w '%{http_code}' -m 5 -H 'Authorization: Bearer life' "http://127.0.0.1:$(status_port "$dir")/status")"
  printf '%-6s second  a second start of the same display: %s; its lines about it: %s; cache folders: %s; the first answers /status: %s, runs: %s\n' \
    "$1" "$code" "$(grep -c 'already runs\|in use by another display\|address in use' "$dir/2/display.log")" "$folders" \
    "$answers" "$(kill -0 "$first" 2> /dev/null && echo yes || echo no)"
  kill "$first" "$second" 2> /dev/null
}

case_clock() { # LABEL BUILD
  local lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
  [ -f "$lib" ] || { echo "$1 clock   (libfaketime missing)"; return; }
  local dir="$work/clock-$1"
  mkdir -p "$dir"
  start_x "clock-$1"
  # The faked clock starts next Monday at 10:00, open 08:00-12:00.
  local now monday offset
  now=$(date +%s)
  monday=$(date -d "next monday 10:00" +%s)
  offset=$((monday - now))
  echo "+$offset" > "$dir/faketime"
  start_display "$2" "$dir" DISPLAY="$xdisp" LD_PRELOAD="$lib" FAKETIME_TIMESTAMP_FILE="$dir/faketime" \
    FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 -- serverBaseUrl=http://127.0.0.1:9 speechEngine=espeak \
    fullScreen=true "openHours=Mon 08:00-12:00" statusListen=127.0.0.1:0 statusToken=life
  sleep 6
  echo "+$((offset + 3 * 3600))" > "$dir/faketime"
  local start waited="not within 90 s"
  start=$(date +%s%N)
  for _ in $(seq 900); do
    if grep -q 'opening hours: closed now' "$dir/display.log"; then
      waited="$(( ($(date +%s%N) - start) / 1000000 )) ms"
      break
    fi
    sleep 0.1
  done
  sleep 1
  printf '%-6s clock   set 3 h forward past closing time: switched after %s; uptimeSeconds then %s\n' \
    "$1" "$waited" "$(status_of "$dir" | json uptimeSeconds)"
  kill "$dpid" 2> /dev/null
}

case_disk() { # LABEL BUILD
  local dir="$work/disk-$1"
  mkdir -p "$dir/cache" "$dir/config/queue-display"
  printf 'serverBaseUrl=http://127.0.0.1:9\nspeechEngine=espeak\n' > "$dir/config/queue-display/config.ini"
  start_x "disk-$1"
  # In a mount namespace of its own: a 256 KiB tmpfs as the cache home, full at the start; room
  # again 10 s in; then whether the cache folder's lock is there.
  unshare -m bash -c "
    mount -t tmpfs -o size=256k tmpfs '$dir/cache' || exit 9
    dd if=/dev/zero of='$dir/cache/fill' bs=4k > /dev/null 2>&1
    XDG_CONFIG_HOME='$dir/config' XDG_CACHE_HOME='$dir/cache' QT_QPA_PLATFORM=xcb DISPLAY='$xdisp' \
      '$2/src/queue-display' > /dev/null 2> '$dir/display.log' &
    p=\$!
    sleep 10; rm -f '$dir/cache/fill'; sleep 12
    ls '$dir/cache/queue-display/' 2> /dev/null | grep -c 'queue-display.lock' > '$dir/locked'
    kill \$p; wait \$p
  " 2> /dev/null
  if [ $? -eq 9 ]; then echo "$1 disk    (no mount namespace here)"; return; fi
  printf '%-6s disk    started on a full disk, room again 10 s in; 12 s later the lock is there: %s; log lines about the lock: %s\n' \
    "$1" "$( [ "$(cat "$dir/locked" 2> /dev/null)" = 1 ] && echo yes || echo no)" \
    "$(grep -c '\.lock' "$dir/display.log")"
  grep '\.lock' "$dir/display.log" | sed "s/^/$1        /"
}

builds=("new:$build")
[ -n "$base" ] && builds=("base:$base" "${builds[@]}")
for kind in $cases; do
  for entry in "${builds[@]}"; do
    (
      "case_$kind" "${entry%%:*}" "${entry#*:}"
      for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
    ) &
  done
  wait
done
