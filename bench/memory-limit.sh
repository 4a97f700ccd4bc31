#!/usr/bin/env bash
# The display on a small machine's memory: a first start (an empty cache folder, so it downloads
# the 720p advertisement, checks it and prepares its copy for the screen) and then a warm start
# (both copies on disk) of the display of BUILD_DIR and, with --base, of another build, each under a
# memory limit of LIMIT MB for the display and every process it starts, against one demo server,
# under one Xvfb 1280 x 720. The limit is a memory cgroup where this machine lets one be made (v2:
# memory.max; v1: memory.limit_in_bytes), else a systemd scope (systemd-run --scope -p MemoryMax),
# else none (the figures alone). Each start runs SECONDS; every 0.1 s the display's resident set
# (VmRSS) and proportional set (Pss) and those of its child processes are sampled. Printed per start:
# survived or not (and the kernel's out-of-memory kills in the group), the copies made, the peak
# (VmHWM of the display; the sampled peak of the display with its children) and the settled level
# (the median of the last 5 s).
#
#   bench/memory-limit.sh [--base BASE_BUILD_DIR] [--limit MB] [BUILD_DIR] [SECONDS]
#       defaults: build, --limit 150, 30 s a start (at least 15).
# Exits non-zero when this build's first start does not survive the limit or makes no prepared
# copy.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_build="" limit=150 args=()
while (($#)); do
  case "$1" in
    --base) base_build="$2"; shift 2 ;;
    --limit) limit="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build="${args[0]:-$here/build}"
seconds="${args[1]:-30}"
[ "$seconds" -ge 15 ] || { echo "memory-limit: run each start for at least 15 s" >&2; exit 2; }
source "$here/bench/lib.sh"
rest=(--limit "$limit")
[ -n "$base_build" ] && rest+=(--base "$base_build")
bench_in_x 1280x720 "${rest[@]}" "$build" "$seconds"
for b in "$build" ${base_build:+"$base_build"}; do
  [ -x "$b/src/queue-display" ] || { echo "memory-limit: build the display in $b first" >&2; exit 2; }
done

bench_work
groups_made=()
remove_groups() {
  for g in "${groups_made[@]}"; do rmdir "$g" 2>/dev/null || true; done
}
trap 'bench_cleanup; remove_groups' EXIT

# ---- the limit ----------------------------------------------------------------------------------
# How a start is put under the limit: "v2 DIR", "v1 DIR", "scope" or "none".
limit_bytes=$((limit * 1024 * 1024))
how=none parent_group=""
own="$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup 2>/dev/null || true)"
if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw memory /sys/fs/cgroup/cgroup.controllers &&
  mkdir "/sys/fs/cgroup$own/qd-bench-$$" 2>/dev/null; then
  # v2: a group beside this shell's own can take the memory controller only where no process sits
  # in its parent; tried, else the next way.
  parent_group="/sys/fs/cgroup$own/qd-bench-$$"
  groups_made+=("$parent_group")
  if echo +memory >"$parent_group/cgroup.subtree_control" 2>/dev/null; then how=v2; fi
fi
if [ "$how" = none ]; then
  v1="$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup 2>/dev/null || true)"
  if [ -n "$v1" ] && [ -d "/sys/fs/cgroup/memory$v1" ] && mkdir "/sys/fs/cgroup/memory$v1/qd-bench-$$" 2>/dev/null; then
    how=v1
    parent_group="/sys/fs/cgroup/memory$v1/qd-bench-$$"
    groups_made+=("$parent_group")
  elif command -v systemd-run >/dev/null && systemd-run --scope --quiet -p MemoryMax=1G true 2>/dev/null; then
    how=scope
  fi
fi
echo "memory-limit: ${limit} MB through $how${parent_group:+ ($parent_group)}"

# A group of its own for one start: its path, made and limited (v1, v2); empty for scope and none.
new_group() { # NAME
  [ "$how" = v1 ] || [ "$how" = v2 ] || { echo ""; return; }
  local g="$parent_group/$1"
  mkdir "$g"
  groups_made=("$g" "${groups_made[@]}")
  if [ "$how" = v2 ]; then
    echo "$limit_bytes" >"$g/memory.max"
    echo 0 >"$g/memory.swap.max" 2>/dev/null || true
  else
    echo "$limit_bytes" >"$g/memory.limit_in_bytes"
    echo "$limit_bytes" >"$g/memory.memsw.limit_in_bytes" 2>/dev/null || true
  fi
  echo "$g"
}
oom_kills() { # GROUP
  [ -n "$1" ] || { echo "?"; return; }
  if [ "$how" = v2 ]; then awk '$1 == "oom_kill" { print $2 }' "$1/memory.events"
  else awk '$1 == "oom_kill" { print $2 }' "$1/memory.oom_control"; fi
}
group_peak_mb() { # GROUP
  local f="$1/memory.max_usage_in_bytes"
  [ "$how" = v2 ] && f="$1/memory.peak"
  [ -n "$1" ] && [ -r "$f" ] && awk '{ printf "%.0f", $1 / 1048576 }' "$f" || echo "?"
}

# ---- the clip and the server ---------------------------------------------------------------------
# 720p30 with a sound track, 10 s: an advertisement as a clinic has one.
bash "$here/scripts/make-test-video" "$work/advert.mp4" 1280x720 30 10 testsrc2 sine
start_demo_server "${base_build:-$build}" "$work/advert.mp4"

# ---- one start ------------------------------------------------------------------------------------
# Runs the display of BUILD with HOME for SECONDS under the limit; leaves in $work/NAME: the samples
# (t display_rss display_pss children_rss children_pss display_anon children_anon group_charge,
# KiB; t in tenths of a second), the display's VmHWM, its logs, and
# "alive" or the exit status.
run_start() { # NAME BUILD HOME
  local name="$1" bin="$2/src/queue-display" home="$3" dir="$work/$1"
  mkdir -p "$dir" "$home/.config/queue-display"
  printf '[General]\nserverBaseUrl=http://127.0.0.1:%s\nspeechEngine=espeak\nvideoOutput=window\n' "$port" \
    >"$home/.config/queue-display/config.ini"
  local group charge_file=memory.usage_in_bytes
  [ "$how" = v2 ] && charge_file=memory.current
  group="$(new_group "$name")"
  echo "$group" >"$dir/group"
  local launch=(env -u XDG_CONFIG_HOME HOME="$home" XDG_CACHE_HOME="$home/.cache" QT_QPA_PLATFORM=xcb "$bin")
  case "$how" in
    v1|v2) (echo "$BASHPID" >"$group/cgroup.procs" && exec "${launch[@]}") >"$dir/console.log" 2>"$dir/diag.log" & ;;
    scope) systemd-run --scope --quiet -p MemoryMax="${limit}M" -p MemorySwapMax=0 "${launch[@]}" \
             >"$dir/console.log" 2>"$dir/diag.log" & ;;
    none) "${launch[@]}" >"$dir/console.log" 2>"$dir/diag.log" & ;;
  esac
  local pid=$!
  pids+=("$pid")
  local end=$((SECONDS + seconds)) t=0 hwm=0
  : >"$dir/samples"
  while ((SECONDS < end)) && kill -0 "$pid" 2>/dev/null; do
    local display="$pid"
    # Under systemd-run the display is the scope's process itself (exec'd); the same pid.
    local rss pss anon crss=0 cpss=0 canon=0 c x
    # A process that ends between two reads leaves an empty answer: counted as 0.
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$display/status" 2>/dev/null || true)
    anon=$(awk '/^RssAnon:/ { print $2 }' "/proc/$display/status" 2>/dev/null || true)
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$display/smaps_rollup" 2>/dev/null || true)
    local h
    h=$(awk '/^VmHWM:/ { print $2 }' "/proc/$display/status" 2>/dev/null || true)
    [ -n "$h" ] && ((h > hwm)) && hwm=$h
    for c in $(pgrep -P "$display" 2>/dev/null); do
      x=$(awk '/^VmRSS:/ { print $2 }' "/proc/$c/status" 2>/dev/null || true)
      crss=$((crss + ${x:-0}))
      x=$(awk '/^RssAnon:/ { print $2 }' "/proc/$c/status" 2>/dev/null || true)
      canon=$((canon + ${x:-0}))
      x=$(awk '/^Pss:/ { print $2 }' "/proc/$c/smaps_rollup" 2>/dev/null || true)
      cpss=$((cpss + ${x:-0}))
    done
    local charged=0
    [ -n "$group" ] && charged=$(awk '{ printf "%d", $1 / 1024 }' "$group/$charge_file" 2>/dev/null || true)
    echo "$t ${rss:-0} ${pss:-0} $crss $cpss ${anon:-0} $canon ${charged:-0}" >>"$dir/samples"
    t=$((t + 1))
    sleep 0.1
  done
  echo "$hwm" >"$dir/hwm"
  if kill -0 "$pid" 2>/dev/null; then
    echo alive >"$dir/end"
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  else
    local status=0
    wait "$pid" 2>/dev/null || status=$?
    echo "ended with status $status" >"$dir/end"
  fi
  echo "$(oom_kills "$group")" >"$dir/oomkills"
  echo "$(group_peak_mb "$group")" >"$dir/grouppeak"
}

report() { # NAME
  local dir="$work/$1"
  awk -v name="$1" -v hwm="$(cat "$dir/hwm")" -v end="$(cat "$dir/end")" -v kills="$(cat "$dir/oomkills")" \
    -v gpeak="$(cat "$dir/grouppeak")" -v prepared="$2" '
    function median(a, n,   i, j, x) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
      return n ? a[int((n + 1) / 2)] : 0
    }
    { t[NR] = $1; rss[NR] = $2; pss[NR] = $3; crss[NR] = $4; cpss[NR] = $5
      if ($6 + $7 > apeak) { apeak = $6 + $7; apeak_t = $1 / 10 }
      if ($3 > ppeak) ppeak = $3
      if ($2 + $4 > tpeak) tpeak = $2 + $4
      if ($3 + $5 > tppeak) tppeak = $3 + $5 }
    END {
      n = 0; for (i = NR - 49; i <= NR; i++) if (i >= 1) { n++; r[n] = rss[i]; p[n] = pss[i] }
      survived = (end == "alive") ? "survived" : "DIED (" end ")"
      printf "%-11s %-30s oom kills %-2s  copies: %-8s\n", name, survived, kills, prepared
      printf "            peak:    RSS %6.1f MB  PSS %6.1f MB   with children RSS %6.1f MB  PSS %6.1f MB   group %s MB\n",
        hwm / 1024, ppeak / 1024, tpeak / 1024, tppeak / 1024, gpeak
      printf "            anonymous memory with children at its peak %6.1f MB (%.1f s in)\n", apeak / 1024, apeak_t
      printf "            settled: RSS %6.1f MB  PSS %6.1f MB   (median of the last 5 s)\n", median(r, n) / 1024, median(p, n) / 1024
    }' "$dir/samples"
}

copies_of() { # HOME
  local folder="$1/.cache/queue-display/queue-display" kept=no prepared=no
  ls "$folder"/advert-*.mp4 >/dev/null 2>&1 && kept=kept
  ls "$folder"/advert-*.prepared-* 2>/dev/null | grep -qv '\.part$' && prepared=prepared
  echo "$kept+$prepared"
}

names=(this)
[ -n "$base_build" ] && names=(base this)
declare -A built=([this]="$build" [base]="$base_build") copies
# Cold and warm of each build in turn: base cold, this cold, base warm, this warm.
for kind in cold warm; do
  for n in "${names[@]}"; do
    run_start "$n-$kind" "${built[$n]}" "$work/home-$n"
    copies[$n-$kind]="$(copies_of "$work/home-$n")"
  done
done

echo "this: $build${base_build:+; base: $base_build}; limit ${limit} MB ($how); ${seconds} s a start; 720p30 10 s clip"
for kind in cold warm; do
  for n in "${names[@]}"; do report "$n-$kind" "${copies[$n-$kind]:-none}"; done
done
for kind in cold warm; do
  for n in "${names[@]}"; do
    grep -h -i "memory\|prepared for the screen .* was made\|checked in\|killed" "$work/$n-$kind/diag.log" 2>/dev/null |
      head -n 4 | cut -c1-220 | sed "s/^/  $n-$kind: /" || true
  done
done
# QD_BENCH_KEEP=DIR keeps every start's samples and logs there.
[ -n "${QD_BENCH_KEEP:-}" ] && mkdir -p "$QD_BENCH_KEEP" && cp -r "$work"/*-cold "$work"/*-warm "$QD_BENCH_KEEP"/ 2>/dev/null
[ "$(cat "$work/this-cold/end")" = alive ] && [[ "${copies[this-cold]}" == kept+prepared ]]
