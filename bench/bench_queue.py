#!/usr/bin/env python3
"""The queue load of bench_queue done by Python's json module, on the same bytes.

Usage: bench_queue.py REPLIES [RESULTS]

REPLIES is the folder written by `bench_queue --write-replies REPLIES` (queue-N.json, the reply,
and queue-N.trace, the text of the display's "quelist map11-----" line for it). For each reply the
same work is timed: decode the UTF-8 bytes, parse them, keep each item and make its two
announcement records of six keys, and write the compact text of those records. The text must be
byte for byte the display's. RESULTS, the JSON output of bench_queue (--benchmark_out), puts the
display's medians beside Python's.
"""
import json
import pathlib
import statistics
import sys
import time

KEYS = ("queue_token", "cab_id", "queue_id", "msg", "voice_status")


def load(body: bytes) -> str:
    items = json.loads(body.decode("utf-8"))
    queue = []
    announcements = []
    for item in items:
        queue.append(item)
        for is_speak in ("0", "1"):
            record = {key: item.get(key) for key in KEYS}
            record["isSpeak"] = is_speak
            announcements.append(record)
    return json.dumps(announcements, ensure_ascii=False, separators=(",", ":"))


def display_medians(path):
    if not path:
        return {}
    medians = {}
    for run in json.loads(pathlib.Path(path).read_text())["benchmarks"]:
        if run.get("aggregate_name") == "median" and run["run_name"].startswith("BM_QueueReplyIntoModel/"):
            items = int(run["run_name"].split("/")[1])
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
            medians[items] = run["real_time"] * scale
    return medians


def main():
    folder = pathlib.Path(sys.argv[1])
    medians = display_medians(sys.argv[2] if len(sys.argv) > 2 else None)
    print(f"{'items':>7} {'reply MB':>9} {'Python ms':>10} {'display ms':>11} {'display/Python':>15}")
    for reply in sorted(folder.glob("queue-*.json"), key=lambda p: int(p.stem.split("-")[1])):
        items = int(reply.stem.split("-")[1])
        body = reply.read_bytes()
        expected = reply.with_suffix(".trace").read_bytes().decode("utf-8")
        if load(body) != expected:
            sys.exit(f"bench_queue.py: Python's text for {reply.name} differs from the display's")
        times = []
        for _ in range(7 if items <= 10000 else 3):
            start = time.perf_counter()
            load(body)
            times.append((time.perf_counter() - start) * 1000)
        python = statistics.median(times)
        display = medians.get(items)
        shown = f"{display:11.2f} {display / python:15.2f}" if display else f"{'-':>11} {'-':>15}"
        print(f"{items:7d} {len(body) / 1e6:9.2f} {python:10.2f} {shown}")


if __name__ == "__main__":
    main()
