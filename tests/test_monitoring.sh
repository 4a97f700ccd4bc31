#!/usr/bin/env bash
# The monitoring files the package installs in /usr/share/queue-display: the Prometheus alert rules
# pass `promtool check rules`; the Grafana dashboard is JSON with one table row per display (its
# state, failures, last load, video state and a screenshot link), every query of it is PromQL that
# promtool accepts, and every metric that the rules and the dashboard name is one the display's
# /metrics writes (src/status/statussnapshot.cpp). Exits 77 (skipped) without promtool or python3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rules="$here/packaging/prometheus/queue-display-alerts.yml"
dashboard="$here/packaging/grafana/queue-display-dashboard.json"
for tool in promtool python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "test_monitoring: $tool is not installed; skipped"
    exit 77
  fi
done
fail() { echo "test_monitoring: FAIL: $*" >&2; exit 1; }

promtool check rules "$rules" || fail "promtool check rules $rules"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$dashboard" "$rules" "$here/src/status/statussnapshot.cpp" "$work/dashboard-rules.yml" <<'PY' || fail "the dashboard"
import json, re, sys
dashboard_path, rules_path, snapshot_path, out_path = sys.argv[1:]
dashboard = json.load(open(dashboard_path))
problems = []
panels = dashboard.get("panels", [])
tables = [p for p in panels if p.get("type") == "table"]
if not tables:
    problems.append("no table panel")
exprs = []
for panel in panels:
    for target in panel.get("targets", []):
        exprs.append(target["expr"])
text = json.dumps(dashboard)
# The table's columns: state (up), failures, the last load, the video's state, the screenshot link.
for what, needle in [("state", "up{"), ("failures", "queue_display_load_failures_total"),
                     ("last load", "queue_display_load_last_success_timestamp_seconds"),
                     ("video state", "queue_display_video_info"), ("screenshot link", "/screenshot.png")]:
    if needle not in text:
        problems.append("the dashboard has no %s (%s)" % (what, needle))
if tables and not any(t.get("id") == "joinByField" and t["options"].get("byField") == "instance"
                      for t in tables[0].get("transformations", [])):
    problems.append("the table is not one row per display (no join by instance)")
# Every metric named is one the display writes.
written = {"queue_display_" + name for name in re.findall(r'm\.family\("([a-z_]+)"', open(snapshot_path).read())}
if not written:
    problems.append("no metric family found in " + snapshot_path)
named = set(re.findall(r"queue_display_[a-z_]+", " ".join(exprs) + open(rules_path).read()))
for name in sorted(named - written):
    problems.append("%s is not a metric of the display" % name)
# The queries as recording rules, for promtool to check their PromQL ($job as Grafana fills it in).
with open(out_path, "w") as out:
    out.write("groups:\n  - name: dashboard\n    rules:\n")
    for i, expr in enumerate(exprs):
        out.write("      - record: dashboard_query_%d\n        expr: %s\n" % (i, json.dumps(expr.replace("$job", "queue-display"))))
for p in problems:
    print("test_monitoring:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
promtool check rules "$work/dashboard-rules.yml" || fail "a query of the dashboard is not PromQL"
echo "test_monitoring: passed"
