#!/usr/bin/env bash
# The Debian package, built as scripts/make-package builds it (a Release build of its own in the
# folder given, kept from one run to the next, so a later run builds only what changed) and listed:
# the files it installs, the stripped binaries, the dependencies it declares, the unit's paths,
# and the display it holds answering --version; lintian passes it (no error, no warning but those
# its overrides explain). Then an upgrade as a clinic's would see it: the package installed (dpkg
# into a root folder of its own, so the machine's /usr is not touched), the display started from it
# against the demo server, and a second package of another version installed over it while a call
# is spoken: the display must show the new version in /status within a minute, as the same
# process, after the call it was speaking has ended. Exits 77 (skipped) where cpack or dpkg-deb is
# missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
for tool in cpack dpkg-deb dpkg-shlibdeps readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "test_package: $tool is not installed; skipped"
    exit 77
  fi
done

fail() { echo "test_package: FAIL: $*" >&2; exit 1; }

deb="$(QD_PACKAGE_BUILD_DIR="$build" bash "$here/scripts/make-package" | tail -n 1)"
[ -f "$deb" ] || fail "no package made"
echo "package: $deb ($(stat -c %s "$deb") bytes)"
listing="$(dpkg-deb -c "$deb")"
echo "$listing"

for path in ./usr/bin/queue-display ./usr/bin/queue-display-demo-server ./usr/bin/queue-display-check \
            ./usr/share/queue-display/config.ini.sample \
            ./usr/share/queue-display/queue-display-autostart.desktop \
            ./usr/lib/systemd/user/queue-display.service; do
  grep -qE " ${path//./\\.}\$" <<<"$listing" || fail "$path is not in the package"
done
# Nothing of the build or the tests.
if grep -qE 'test_|\.a$|include/|\.cmake$' <<<"$listing"; then fail "build or test files in the package"; fi

fields="$(dpkg-deb -f "$deb" Package Version Architecture Depends)"
echo "$fields"
grep -q '^Version: [0-9]' <<<"$fields" || fail "no version"
for dependency in libqt6quick6 libqt6multimedia6 libcurl4 libespeak-ng1 libxcb-screensaver0 \
                  qml6-module-qtquick qml6-module-qtmultimedia gstreamer1.0-plugins-good \
                  gstreamer1.0-libav espeak-ng-data; do
  grep -q "$dependency" <<<"$fields" || fail "$dependency is not declared"
done

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
for binary in queue-display queue-display-demo-server queue-display-check; do
  if readelf -S "$root/usr/bin/$binary" | grep -qE '\.symtab|\.debug_'; then
    fail "$binary is not stripped"
  fi
done
unit="$root/usr/lib/systemd/user/queue-display.service"
grep -qx 'ExecStart=/usr/bin/queue-display' "$unit" || fail "the unit does not start /usr/bin/queue-display"
grep -q '/usr/share/queue-display/config.ini.sample' "$unit" || fail "the unit does not name the sample"
grep -qx 'MemoryHigh=[0-9]*M' "$unit" && grep -qx 'MemoryMax=[0-9]*M' "$unit" || fail "the unit sets no memory limits"
grep -qx 'OOMPolicy=continue' "$unit" || fail "a child killed for memory would stop the unit"

version="$("$root/usr/bin/queue-display" --version)"
echo "$version"
grep -qE '^queue-display [0-9]+\.[0-9]+\.[0-9]+' <<<"$version" || fail "--version printed: $version"
package_version="$(dpkg-deb -f "$deb" Version)"
grep -qF " ${package_version%-*}" <<<"$version" || fail "--version does not match the package"

# Debian's checks: no error and no warning, except the ones the overrides explain.
if command -v lintian >/dev/null; then
  lintian_output="$(lintian --pedantic --fail-on error,warning "$deb" 2>&1)" || fail "lintian: $lintian_output"
  if grep -E '^[EW]: ' <<<"$lintian_output"; then fail "lintian reports errors or warnings"; fi
  # What it says, with the tags the overrides explain.
  echo "lintian:"
  lintian --pedantic --show-overrides "$deb" 2>&1 | grep -v 'root privileges' || true
else
  echo "test_package: lintian is not installed; its checks skipped"
fi
for path in ./usr/share/doc/queue-display/copyright ./usr/share/doc/queue-display/changelog.Debian.gz \
            ./usr/share/man/man1/queue-display.1.gz ./usr/share/man/man1/queue-display-demo-server.1.gz \
            ./usr/share/queue-display/queue-display-alerts.yml \
            ./usr/share/queue-display/queue-display-dashboard.json; do
  grep -qE " ${path//./\\.}\$" <<<"$listing" || fail "$path is not in the package"
done
grep -qx 'Restart=always' "$unit" || fail "the unit does not restart the display"

# The upgrade.
for tool in Xvfb curl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "test_package: $tool is not installed; the upgrade is not tried"
    echo "test_package: passed"
    exit 0
  fi
done
upstream="$(dpkg-deb -f "$deb" Version)"
upstream="${upstream%-*}"
next_version="$upstream+upgrade1"
cp "$deb" "$root/first.deb"
next="$(QD_PACKAGE_VERSION="$next_version" QD_PACKAGE_BUILD_DIR="$build" bash "$here/scripts/make-package" | tail -n 1)"
cp "$next" "$root/next.deb"
# The build is left at the project's version again for the next run.
QD_PACKAGE_BUILD_DIR="$build" bash "$here/scripts/make-package" >/dev/null

system="$root/system"
mkdir -p "$system/var/lib/dpkg/info" "$system/var/lib/dpkg/updates" "$system/var/lib/dpkg/triggers" "$system/var/log"
touch "$system/var/lib/dpkg/status"
install_package() {
  dpkg --root="$system" --force-depends --force-not-root -i "$1" >"$root/dpkg.log" 2>&1 ||
    fail "dpkg -i $1: $(cat "$root/dpkg.log")"
}
install_package "$root/first.deb"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # QD_KEEP_PACKAGE_TEST=1 keeps the work folder (the consoles, the logs) as /tmp/qd-package-test-kept.
  [ -n "${QD_KEEP_PACKAGE_TEST:-}" ] && cp -r "$root" /tmp/qd-package-test-kept; rm -rf "$root"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$root/display-number" >"$root/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$root/display-number" ] && break
  sleep 0.1
done
number="$(head -n 1 "$root/display-number")"
[ -n "$number" ] || fail "Xvfb did not start: $(cat "$root/xvfb.log")"

# One call, long enough (about 12 s of speech in each language) to be spoken when the new version
# is noticed, then items that are not due, so the walk has quiet moments too.
cat >"$root/queue.json" <<'JSON'
[
  {"queue_token": "A1", "cab_id": "r1", "queue_id": "1", "voice_status": "5",
   "msg": "Token A one, please go to room one. Token A one, please go to room one now. Token A one, the doctor is waiting for you in room one. Token A one, room one, please."},
  {"queue_token": "A2", "cab_id": "r2", "queue_id": "2", "voice_status": "1", "msg": "Token A two"},
  {"queue_token": "A3", "cab_id": "r3", "queue_id": "3", "voice_status": "1", "msg": "Token A three"}
]
JSON
server_port="$(free_port)"
"$system/usr/bin/queue-display-demo-server" --port "$server_port" --queue "$root/queue.json" \
  >"$root/server.log" 2>&1 &
pids+=($!)
status_port="$(free_port)"
mkdir -p "$root/config/queue-display"
printf '[General]\nserverBaseUrl=http://127.0.0.1:%s\nstatusListen=127.0.0.1:%s\n' "$server_port" "$status_port" \
  >"$root/config/queue-display/config.ini"
console="$root/console.log"
DISPLAY=":$number" QT_QPA_PLATFORM=xcb HOME="$root" XDG_CONFIG_HOME="$root/config" \
  XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root" \
  "$system/usr/bin/queue-display" >"$console" 2>&1 &
display_pid=$!
pids+=("$display_pid")

status_version() { curl -fsS --max-time 2 "http://127.0.0.1:$status_port/status" 2>/dev/null |
                     python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])' 2>/dev/null || true; }
for _ in $(seq 300); do
  [ "$(status_version)" = "$upstream" ] && break
  sleep 0.1
done
[ "$(status_version)" = "$upstream" ] || fail "/status does not show $upstream: $(tail -n 20 "$console")"

# Installed while a call is being spoken: the start of a call's speech is its trace line.
calls_before="$(grep -c '^isspeaakkkk----' "$console" || true)"
for _ in $(seq 300); do
  [ "$(grep -c '^isspeaakkkk----' "$console" || true)" -gt "$((calls_before + 1))" ] && break
  sleep 0.1
done
installed_at="$(date +%s.%N)"
install_package "$root/next.deb"
new_version=""
for _ in $(seq 600); do
  new_version="$(status_version)"
  [ "$new_version" = "$next_version" ] && break
  sleep 0.1
done
took="$(python3 -c "import time; print(round(time.time() - $installed_at, 1))")"
echo "--- the display's console and log around the upgrade:"
grep -n -B4 -A3 'restarting for' "$console" || true
[ "$new_version" = "$next_version" ] || fail "/status shows '$new_version', not $next_version, after the upgrade"
echo "upgrade: /status shows $next_version ${took} s after the package was installed"
python3 -c "import sys; sys.exit(0 if $took <= 60 else 1)" || fail "the upgrade took $took s"
kill -0 "$display_pid" 2>/dev/null || fail "the display's process is gone"
case "$(readlink "/proc/$display_pid/exe")" in
  *"(deleted)") fail "the display still runs the old executable" ;;
esac
# The new version was noticed while a call was being spoken, and the display restarted only once
# every call whose speech had started was spoken to its end.
noticed="$(sed -n '1,/restarts as soon as no call/p' "$console")"
[ "$(grep -c '^isspeaakkkk----' <<<"$noticed" || true)" -gt "$(grep -c '^text----' <<<"$noticed" || true)" ] ||
  echo "upgrade: (no call was being spoken when the new version was noticed)"
before_restart="$(sed -n '1,/restarting for/p' "$console")"
started="$(grep -c '^isspeaakkkk----' <<<"$before_restart" || true)"
ended="$(grep -c '^text----' <<<"$before_restart" || true)"
[ "$started" -gt 0 ] || fail "no call was spoken before the upgrade"
[ "$started" = "$ended" ] || fail "the display restarted with a call being spoken ($started started, $ended ended)"
echo "upgrade: $started utterances started and ended before the restart"
echo "test_package: passed"
