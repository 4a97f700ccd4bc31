#!/usr/bin/env python3
"""The queue load of bench_queue done by Python's json module, on the same bytes.

Usage: bench_queue.py REPLIES [RESULTS [BENCHMARK]]

REPLIES is the folder written by `bench_queue --write-replies REPLIES` or `bench_reply
--write-replies REPLIES` (queue-N.json, the reply, and queue-N.trace, the text of the display's
"quelist map11-----" line for it). For each reply the same work is timed: decode the UTF-8 bytes,
parse them, keep each item and make its two announcement records of six keys, and write the
compact text of those records (the column "Python ms"); the column "no text" is the same without
the text, and "/no text" the display's time over it. The text must be byte for byte the display's. RESULTS, the JSON output of bench_queue or
bench_reply (--benchmark_out), puts the display's medians of BENCHMARK (default
BM_QueueReplyIntoModel; BM_ReplyPath for bench_reply, whose counters handed_ms and rows_ms are
printed too) beside Python's.
"""
import json
import pathlib
import statistics
import sys
import time

KEYS = ("queue_token", "cab_id", "queue_id", "msg", "voice_status")


def records(body: bytes) -> list:
    items = json.loads(body.decode("utf-8"))
    queue = []
    announcements = []
    for item in items:
        queue.append(item)
        for is_speak in ("0", "1"):
            record = {key: item.get(key) for key in KEYS}
            record["isSpeak"] = is_speak
            announcements.append(record)
    return announcements


def load(body: bytes) -> str:
    return json.dumps(records(body), ensure_ascii=False, separators=(",", ":"))


def display_medians(path, benchmark):
    """{items: {"time": ms, counter: value, ...}} of the medians of benchmark."""
    if not path:
        return {}
    medians = {}
    for run in json.loads(pathlib.Path(path).read_text())["benchmarks"]:
        if run.get("aggregate_name") == "median" and run["run_name"].startswith(benchmark + "/"):
            items = int(run["run_name"].split("/")[1])
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
            medians[items] = {"time": run["real_time"] * scale}
            for counter in ("handed_ms", "rows_ms"):
                if counter in run:
                    medians[items][counter] = run[counter]
    return medians


def median_ms(work, body, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work(body)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    folder = pathlib.Path(sys.argv[1])
    benchmark = sys.argv[3] if len(sys.argv) > 3 else "BM_QueueReplyIntoModel"
    medians = display_medians(sys.argv[2] if len(sys.argv) > 2 else None, benchmark)
    counters = [c for c in ("handed_ms", "rows_ms") if any(c in m for m in medians.values())]
    print(f"{'items':>7} {'reply MB':>9} {'Python ms':>10} {'no text':>8} {'display ms':>11} "
          f"{'display/Python':>15} {'/no text':>9}" + "".join(f" {c:>10}" for c in counters))
    for reply in sorted(folder.glob("queue-*.json"), key=lambda p: int(p.stem.split("-")[1])):
        items = int(reply.stem.split("-")[1])
        body = reply.read_bytes()
        expected = reply.with_suffix(".trace").read_bytes().decode("utf-8")
        if load(body) != expected:
            sys.exit(f"bench_queue.py: Python's text for {reply.name} differs from the display's")
        runs = 7 if items <= 10000 else 3
        python = median_ms(load, body, runs)
        no_text = median_ms(records, body, runs)
        display = medians.get(items)
        shown = (f"{display['time']:11.2f} {display['time'] / python:15.2f} {display['time'] / no_text:9.2f}"
                 if display else f"{'-':>11} {'-':>15} {'-':>9}")
        extra = "".join(f" {display[c]:10.2f}" if display and c in display else f" {'-':>10}" for c in counters)
        print(f"{items:7d} {len(body) / 1e6:9.2f} {python:10.2f} {no_text:8.2f} {shown}{extra}")


if __name__ == "__main__":
    main()
