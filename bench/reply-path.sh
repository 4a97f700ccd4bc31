#!/usr/bin/env bash
# The queue reply end to end (bench/bench_reply: a local server's reply through the display's HTTP
# client into the model, the console lines and the token list's rows), side by side in one run with
# Python's json module doing the same parse and records on the same bytes (bench/bench_queue.py),
# for 1,000, 10,000 and 100,000 items; with --base, the same benchmark built from another commit
# runs in the same rounds. The rounds take turns (base, this build, Python), and each figure is the
# median of all its runs. The loaded-list line of each build must be byte for byte the one Python
# writes for the same reply (and so the base's too).
#
#   bench/reply-path.sh [--base COMMIT|BUILD_DIR] [--rounds N] [BUILD_DIR]
#     BUILD_DIR default: build-release (configured as a Release build when it is not there yet;
#     bench_reply is built in it, 6 jobs). A COMMIT is exported with git archive into
#     BUILD_DIR/base-<commit>/, this bench_reply.cpp put in its bench folder, and built there (Release);
#     a BUILD_DIR given as --base must hold bench/bench_reply already. --rounds default 3, each of
#     5 repetitions of every size.
#
# Columns: "line" is the time from the server's last byte to the "quelist map11-----" line written
# to the console (a pipe that a thread empties); "handed" to the moment the display handed the line
# to the console; "rows" to the token list's rows made from the new list. "Py records" is Python
# decoding, parsing and making the records; "Py +text" the same and their compact text. Each ratio
# is to "Py records".
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base=""
rounds=3
build=""
while (($#)); do
  case "$1" in
    --base) base="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
build="${build:-$here/build-release}"
jobs=6

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --parallel "$jobs" --target bench_reply >/dev/null
programs=("this:$build/bench/bench_reply")

if [ -n "$base" ]; then
  if [ -x "$base/bench/bench_reply" ]; then
    base_program="$base/bench/bench_reply"
  else
    sha="$(git -C "$here" rev-parse --short "$base^{commit}")"
    dir="$build/base-$sha"
    if [ ! -f "$dir/build/CMakeCache.txt" ]; then
      rm -rf "$dir/src"
      mkdir -p "$dir/src"
      git -C "$here" archive "$sha" | tar -x -C "$dir/src"
      grep -q bench_reply "$dir/src/bench/CMakeLists.txt" ||
        sed -i 's/^set(QD_BENCHES \(.*\))$/set(QD_BENCHES \1 bench_reply)/' "$dir/src/bench/CMakeLists.txt"
      cp "$here/bench/bench_reply.cpp" "$dir/src/bench/"
      cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    # The same benchmark on both sides.
    cmp -s "$here/bench/bench_reply.cpp" "$dir/src/bench/bench_reply.cpp" ||
      cp "$here/bench/bench_reply.cpp" "$dir/src/bench/"
    cmake --build "$dir/build" --parallel "$jobs" --target bench_reply >/dev/null
    base_program="$dir/build/bench/bench_reply"
  fi
  programs=("base:$base_program" "${programs[@]}")
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
for entry in "${programs[@]}"; do
  name="${entry%%:*}"
  "${entry#*:}" --write-replies "$out/replies-$name" 2>"$out/$name-replies.err" ||
    { echo "reply-path: $name could not write its replies:" >&2; tail -3 "$out/$name-replies.err" >&2; exit 1; }
done
echo "reply-path: $rounds rounds of ${programs[*]%%:*} and Python, 5 repetitions each ..." >&2
for round in $(seq "$rounds"); do
  for entry in "${programs[@]}"; do
    name="${entry%%:*}"
    "${entry#*:}" --benchmark_repetitions=5 --benchmark_out="$out/$name-$round.json" \
      --benchmark_out_format=json >/dev/null 2>>"$out/$name.err" ||
      { echo "reply-path: $name failed:" >&2; tail -3 "$out/$name.err" >&2; exit 1; }
  done
  python3 - "$here/bench" "$out/replies-this" "$out/python-$round.json" <<'EOF'
import json, pathlib, sys
sys.path.insert(0, sys.argv[1])
import bench_queue
folder = pathlib.Path(sys.argv[2])
times = {}
for reply in folder.glob("queue-*.json"):
    body = reply.read_bytes()
    runs = 7 if len(body) < 4e6 else 3
    times[reply.stem.split("-")[1]] = {"python": bench_queue.median_ms(bench_queue.load, body, runs),
                                       "no_text": bench_queue.median_ms(bench_queue.records, body, runs)}
pathlib.Path(sys.argv[3]).write_text(json.dumps(times))
EOF
done

python3 - "$here/bench" "$out" "${programs[@]%%:*}" <<'EOF'
import json, pathlib, statistics, sys
sys.path.insert(0, sys.argv[1])
import bench_queue
out = pathlib.Path(sys.argv[2])
names = sys.argv[3:]
# The display's lines, checked against Python's for the same bytes.
for name in names:
    for reply in sorted((out / f"replies-{name}").glob("queue-*.json")):
        expected = reply.with_suffix(".trace").read_bytes().decode("utf-8")
        if bench_queue.load(reply.read_bytes()) != expected:
            sys.exit(f"reply-path: the line of {name} for {reply.name} differs from Python's text")
# Every repetition of every round (not the aggregates).
runs = {name: {} for name in names}
for name in names:
    for result in sorted(out.glob(f"{name}-*.json")):
        for run in json.loads(result.read_text())["benchmarks"]:
            if run.get("error_occurred"):
                sys.exit(f"reply-path: {name} {run['run_name']}: {run.get('error_message')}")
            if run.get("run_type") != "iteration":
                continue
            items = int(run["run_name"].split("/")[1])
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
            entry = runs[name].setdefault(items, {"line": [], "handed": [], "rows": []})
            entry["line"].append(run["real_time"] * scale)
            entry["handed"].append(run["handed_ms"])
            entry["rows"].append(run["rows_ms"])
python = {}
for result in out.glob("python-*.json"):
    for items, t in json.loads(result.read_text()).items():
        python.setdefault(int(items), {"python": [], "no_text": []})
        python[int(items)]["python"].append(t["python"])
        python[int(items)]["no_text"].append(t["no_text"])
med = statistics.median
header = f"{'items':>7} {'MB':>6} {'Py records':>10} {'Py +text':>9}"
for name in names:
    header += f" | {name + ' line':>10} {'/Py':>6} {'handed':>8} {'/Py':>6} {'rows':>8}"
print("median ms, from the server's last byte")
print(header)
for items in sorted(python):
    size = (out / f"replies-{names[-1]}" / f"queue-{items}.json").stat().st_size / 1e6
    p, nt = med(python[items]["python"]), med(python[items]["no_text"])
    row = f"{items:7d} {size:6.2f} {nt:10.2f} {p:9.2f}"
    for name in names:
        r = runs[name].get(items)
        if not r:
            row += f" | {'-':>10} {'-':>6} {'-':>8} {'-':>6} {'-':>8}"
            continue
        line, handed, rows = med(r["line"]), med(r["handed"]), med(r["rows"])
        row += f" | {line:10.2f} {line / nt:6.3f} {handed:8.2f} {handed / nt:6.3f} {rows:8.2f}"
    print(row)
EOF
