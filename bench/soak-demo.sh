#!/usr/bin/env bash
# Runs the installed display against the demo server for a while and reports what it costs:
#   - start to first frame: from starting the process to its first-frame console line
#     ("dssadsads---", printed while the first frame lays out the video panel) and to the first
#     request after that frame ("body----");
#   - peak resident memory, and CPU time (user + system), from /usr/bin/time -v over the run;
#   - memory over time: the display's resident set (VmRSS of /proc/PID/status) and proportional set
#     (Pss of /proc/PID/smaps_rollup), sampled every minute into a CSV file; at the end the first,
#     10-minute and last samples and the least-squares slope (MB an hour) of the samples after the
#     first 10 minutes, when the start-up and the caches have settled;
#   - speech: utterances spoken and dropped, and how long a pass of the announcement cycle takes
#     from its first tick to the end of its last utterance, against the cycle's own length.
#
#   bench/soak-demo.sh [SECONDS]                (default 300)
#   bench/soak-demo.sh --hours H                (H may be a fraction: --hours 0.25 is 15 minutes)
#   options: --interval SECONDS   time between two memory samples (default 60; shorter for a quick check)
#            --csv FILE           where the samples go (default <build>/soak-<date>-<time>.csv)
#            --queue FILE         a fixed queue for the demo server instead of its changing one
#            --logs DIR           keep the console, diagnostic and server logs there
#   QD_SOAK_NO_VIDEO=1 bench/soak-demo.sh 60    (the same without a video, to see what the video costs)
#
# Needs an X server (else runs under xvfb-run). Builds in release mode (QD_BENCH_BUILD_DIR, default
# build-release), installs into <build>/soak-install and runs the installed programs; the demo
# video is the one scripts/run-demo makes. Speech goes through espeak-ng (silently when there is no
# sound card). The demo server's queue changes as it goes: new tokens arrive, some are called, the
# called ones leave once acknowledged.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
seconds=300
interval=60
csv=""
queue=""
logs=""
args=("$@")
while (($#)); do
  case "$1" in
    --hours) [ $# -ge 2 ] || usage
      seconds="$(awk -v h="$2" 'BEGIN { if (h !~ /^[0-9]*\.?[0-9]+$/ || h <= 0) exit 1; printf "%d", h * 3600 + 0.5 }')" ||
        { echo "soak-demo: --hours needs a positive number of hours, not '$2'" >&2; exit 2; }
      shift 2 ;;
    --interval) [ $# -ge 2 ] || usage
      [[ "$2" =~ ^[0-9]+$ && "$2" -gt 0 ]] || { echo "soak-demo: --interval needs whole seconds, not '$2'" >&2; exit 2; }
      interval="$2"; shift 2 ;;
    --csv) [ $# -ge 2 ] || usage; csv="$2"; shift 2 ;;
    --queue) [ $# -ge 2 ] || usage; queue="$(realpath "$2")"; shift 2 ;;
    --logs) [ $# -ge 2 ] || usage; logs="$2"; shift 2 ;;
    -h|--help) usage ;;
    [0-9]*) [[ "$1" =~ ^[0-9]+$ ]] || usage; seconds="$1"; shift ;;
    *) echo "soak-demo: unknown option $1" >&2; usage ;;
  esac
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "${args[@]}"
fi

build="${QD_BENCH_BUILD_DIR:-$here/build-release}"
prefix="$build/soak-install"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$(nproc 2>/dev/null || echo 2)" --target queue-display queue-display-demo-server
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -n "$csv" ] || csv="$build/soak-$(date +%Y%m%d-%H%M%S).csv"
mkdir -p "$(dirname "$csv")"

video="$(bash "$here/scripts/make-demo-video")"

tmp="$(mktemp -d)"
server_pid=""
time_pid=""
cleanup() {
  [ -n "$time_pid" ] && kill -TERM "$(pgrep -P "$time_pid" -x queue-display || true)" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "$logs" ]; then
    mkdir -p "$logs" && cp "$tmp"/console.log "$tmp"/diag.log "$tmp"/server.log "$logs"/ 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

server_args=(--video "$video")
[ -n "${QD_SOAK_NO_VIDEO:-}" ] && server_args=()
[ -n "$queue" ] && server_args+=(--queue "$queue")
"$prefix/bin/queue-display-demo-server" --port 0 "${server_args[@]}" 2>"$tmp/server.log" &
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
# The display's cache folder (its copy of the advertisement) is the run's own, as its config is.
XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" QT_QPA_PLATFORM=xcb /usr/bin/time -v -o "$tmp/time.txt" "$prefix/bin/queue-display" \
  > >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$tmp/console.log") \
  2>"$tmp/diag.log" &
time_pid=$!

display_pid=""
for _ in $(seq 1 100); do
  display_pid="$(pgrep -P "$time_pid" -x queue-display || true)"
  [ -n "$display_pid" ] && break
  sleep 0.05
done
[ -n "$display_pid" ] || { echo "soak-demo: the display did not start" >&2; tail -20 "$tmp/diag.log" >&2; exit 1; }

# One sample: seconds since the start, VmRSS and Pss in KiB.
sample() {
  local now rss pss
  now="$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
  rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$display_pid/status" 2>/dev/null)" || return 1
  pss="$(awk '/^Pss:/ { print $2 }' "/proc/$display_pid/smaps_rollup" 2>/dev/null)" || return 1
  [ -n "$rss" ] && [ -n "$pss" ] || return 1
  printf '%s,%s,%s\n' "$now" "$rss" "$pss" >>"$csv"
  last_sample_at=$EPOCHREALTIME
}
last_sample_at="$start"
echo "seconds,rss_kib,pss_kib" >"$csv"
echo "soak-demo: display pid $display_pid, ${seconds} s, a memory sample every ${interval} s into $csv"
end_at="$(awk -v a="$start" -v s="$seconds" 'BEGIN { printf "%.6f", a + s }')"
next_at="$(awk -v a="$start" -v i="$interval" 'BEGIN { printf "%.6f", a + i }')" # the first sample after one interval
while :; do
  kill -0 "$display_pid" 2>/dev/null || { echo "soak-demo: the display ended early" >&2; tail -20 "$tmp/diag.log" >&2; exit 1; }
  if awk -v n="$EPOCHREALTIME" -v t="$next_at" 'BEGIN { exit !(n >= t) }'; then
    sample || true
    next_at="$(awk -v t="$next_at" -v i="$interval" 'BEGIN { printf "%.6f", t + i }')"
  fi
  awk -v n="$EPOCHREALTIME" -v e="$end_at" 'BEGIN { exit !(n >= e) }' && break
  # Sleep to the next sample or to the end, whichever comes first.
  sleep "$(awk -v n="$EPOCHREALTIME" -v t="$next_at" -v e="$end_at" \
    'BEGIN { d = (t < e ? t : e) - n; if (d < 0.05) d = 0.05; printf "%.2f", d }')"
done
# The end of the run, unless a sample was just taken.
awk -v n="$EPOCHREALTIME" -v l="$last_sample_at" 'BEGIN { exit !(n - l >= 5) }' && { sample || true; }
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
echo "soak-demo: ${seconds} s of the installed display against the demo server" \
  "($([ -n "$queue" ] && echo "fixed queue $queue" || echo "changing queue"), $([ -n "${QD_SOAK_NO_VIDEO:-}" ] && echo "no video" || echo "with the video"))"
echo "  start to first frame (first-frame line):   $(ms "$frame")"
echo "  start to first request after the frame:    $(ms "$request")"
echo "  peak resident memory:                      $(field 'Maximum resident set size (kbytes)') KiB"
echo "  CPU time:                                  ${user} s user + ${sys} s system" \
  "= $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }') s" \
  "($(awk -v u="$user" -v s="$sys" -v t="$seconds" 'BEGIN { printf "%.1f", 100 * (u + s) / t }') % of one core)"
echo "  passes acknowledged:                       $(grep -c 'update_list.php 200' "$tmp/server.log" || true)"
echo "  utterances spoken:                         $(grep -c ' text----' "$tmp/console.log" || true)"
echo "  utterances dropped (speech line full):     $(grep -c ' Unhandled error: speech line full' "$tmp/console.log" || true)"
echo "  video requests:                            $(grep -c 'add.mp4' "$tmp/server.log" || true)"
echo "  video load failures (diagnostic log):      $(grep -c 'video file load failed' "$tmp/diag.log" || true)"
echo "  exit status:                               $(field 'Exit status')"

# A pass runs from its first tick (the tick after the one that printed the acknowledgement
# "str-----" of the pass before, or the first queue load) to the end of its last utterance; its
# cycle, the ticks alone, ends with its own acknowledgement. Utterances end in the order they were
# asked for ("text----", or an error after the speech); one dropped from a full line fails at once
# and is not waited for.
awk '
  { t = $1; line = substr($0, index($0, " ") + 1) }
  index(line, "quelist map11-----") == 1 && !loaded { loaded = 1; passStart = t }
  index(line, "isspeaakkkk----") == 1 { asked++ }
  index(line, "Unhandled error: speech line full") == 1 { dropped++; next }
  index(line, "text----") == 1 || index(line, "Unhandled error: ") == 1 { ended++; endedAt[ended] = t }
  index(line, "str-----") == 1 && loaded {
    passes++; cycle[passes] = t - passStart; start[passes] = passStart; need[passes] = asked - dropped
    spoke[passes] = asked - dropped > askedBefore; askedBefore = asked - dropped
    passStart = t
  }
  function sort(a, n,   i, j, x) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x } }
  END {
    n = 0
    for (p = 2; p <= passes; p++) {  # the first pass also waits for the welcome
      if (need[p] > ended) break     # the run ended before the speech of this pass
      if (!spoke[p]) continue        # nothing due in this pass
      n++; took[n] = endedAt[need[p]] - start[p]; len[n] = cycle[p]; behind[n] = took[n] - cycle[p]
    }
    if (n == 0) { print "  passes with speech, finished:              0 (after the first)"; exit }
    sort(took, n); sort(len, n); sort(behind, n); m = int((n + 1) / 2)
    printf "  passes with speech, finished:              %d (after the first)\n", n
    printf "  a pass, first tick to its last speech end:  median %.1f s, longest %.1f s\n", took[m], took[n]
    printf "  the cycle of a pass, to its acknowledgement: median %.1f s, longest %.1f s\n", len[m], len[n]
    printf "  speech ends after the acknowledgement by:  median %+.1f s, worst %+.1f s\n", behind[m], behind[n]
  }' "$tmp/console.log"

# Memory: first, 10-minute and last samples; the slope after the first 10 minutes.
awk -F, -v warm=600 '
  NR == 1 { next }
  { t[++n] = $1; rss[n] = $2; pss[n] = $3 }
  END {
    if (n == 0) { print "  memory: no samples"; exit }
    at10 = 0
    for (i = 1; i <= n; i++) if (t[i] >= warm) { at10 = i; break }
    printf "  memory samples:                            %d, in %s\n", n, FILENAME
    printf "  first sample (%6.0f s):                   RSS %.1f MB, PSS %.1f MB\n", t[1], rss[1] / 1024, pss[1] / 1024
    if (at10) printf "  10-minute sample (%6.0f s):                RSS %.1f MB, PSS %.1f MB\n", t[at10], rss[at10] / 1024, pss[at10] / 1024
    else print "  10-minute sample:                          n/a (the run was shorter)"
    printf "  last sample (%6.0f s):                    RSS %.1f MB, PSS %.1f MB\n", t[n], rss[n] / 1024, pss[n] / 1024
    k = 0; st = sr = sp = stt = str = stp = 0
    for (i = 1; i <= n; i++) if (t[i] >= warm) {
      k++; h = t[i] / 3600; r = rss[i] / 1024; p = pss[i] / 1024
      st += h; sr += r; sp += p; stt += h * h; str += h * r; stp += h * p
    }
    d = k * stt - st * st
    if (k < 2 || d <= 0) { print "  slope after the first 10 minutes:          n/a (fewer than two samples after 10 minutes)"; exit }
    printf "  slope after the first 10 minutes:          RSS %+.2f MB/hour, PSS %+.2f MB/hour (%d samples over %.2f h)\n",
      (k * str - st * sr) / d, (k * stp - st * sp) / d, k, (t[n] - t[at10]) / 3600
  }' "$csv"
