#!/usr/bin/env bash
# Calls heard on time, whatever message the server sends: bench/calls_on_time (the display's
# announcement cycle and speech sequence with the espeak-ng engine on its silent sink, at the real
# 7 s period, over a local server's queue whose first item carries the message and whose other
# items are ordinary calls, all due) for each kind of message: an ordinary one, 5,000 characters,
# 100,000 characters, 5,000 characters of one-letter words, 5,000 characters of Arabic. With
# --base, the same program built from another commit runs at the same time, side by side, and each
# line of this build follows the base's line of the same kind.
#
#   bench/calls-on-time.sh [--base COMMIT|BUILD_DIR] [--seconds N] [--items N] [BUILD_DIR]
#     BUILD_DIR default: build (calls_on_time is built there); --seconds default 200; --items
#     default 2 (the message and one call: a pass of 35 s). A COMMIT is exported with git archive
#     into BUILD_DIR/base-<commit>/, the program added to its bench folder, and built there
#     (RelWithDebInfo, 6 jobs); a BUILD_DIR given as --base must hold bench/calls_on_time already.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base=""
seconds=200
items=2
build=""
while (($#)); do
  case "$1" in
    --base) base="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --items) items="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
build="${build:-$here/build}"
jobs=6

cmake --build "$build" --parallel "$jobs" --target calls_on_time >/dev/null
programs=("this:$build/bench/calls_on_time")

if [ -n "$base" ]; then
  if [ -x "$base/bench/calls_on_time" ]; then
    base_program="$base/bench/calls_on_time"
  else
    sha="$(git -C "$here" rev-parse --short "$base^{commit}")"
    dir="$build/base-$sha"
    if [ ! -x "$dir/build/bench/calls_on_time" ]; then
      rm -rf "$dir/src"
      mkdir -p "$dir/src"
      git -C "$here" archive "$sha" | tar -x -C "$dir/src"
      cp "$here/bench/calls_on_time.cpp" "$dir/src/bench/"
      grep -q calls_on_time "$dir/src/bench/CMakeLists.txt" ||
        sed -n '/^# calls_on_time:/,$p' "$here/bench/CMakeLists.txt" >>"$dir/src/bench/CMakeLists.txt"
      cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      cmake --build "$dir/build" --parallel "$jobs" --target calls_on_time >/dev/null
    fi
    base_program="$dir/build/bench/calls_on_time"
  fi
  programs=("base:$base_program" "${programs[@]}")
fi

kinds=(ordinary 5000 100000 shortwords arabic)
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
pids=()
for entry in "${programs[@]}"; do
  name="${entry%%:*}"
  program="${entry#*:}"
  for kind in "${kinds[@]}"; do
    QT_QPA_PLATFORM=offscreen "$program" "$kind" --seconds "$seconds" --items "$items" \
      >"$out/$name-$kind.txt" 2>"$out/$name-$kind.err" &
    pids+=($!)
  done
done
echo "calls-on-time: ${#pids[@]} runs of ${seconds} s side by side, ${items} queue items, all due ..."
for pid in "${pids[@]}"; do wait "$pid" || true; done
for kind in "${kinds[@]}"; do
  for entry in "${programs[@]}"; do
    name="${entry%%:*}"
    printf '%-5s %s\n' "$name" "$(cat "$out/$name-$kind.txt" 2>/dev/null || echo "$kind: no result ($(tail -1 "$out/$name-$kind.err"))")"
  done
done
