#!/usr/bin/env bash
# The Debian package, built as scripts/make-package builds it (a Release build of its own in the
# folder given, kept from one run to the next, so a later run builds only what changed) and listed:
# the files it installs, the stripped binaries, the dependencies it declares, the unit's paths,
# and the display it holds answering --version. Exits 77 (skipped) where cpack or dpkg-deb is missing.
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

for path in ./usr/bin/queue-display ./usr/bin/queue-display-demo-server \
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
for binary in queue-display queue-display-demo-server; do
  if readelf -S "$root/usr/bin/$binary" | grep -qE '\.symtab|\.debug_'; then
    fail "$binary is not stripped"
  fi
done
unit="$root/usr/lib/systemd/user/queue-display.service"
grep -qx 'ExecStart=/usr/bin/queue-display' "$unit" || fail "the unit does not start /usr/bin/queue-display"
grep -q '/usr/share/queue-display/config.ini.sample' "$unit" || fail "the unit does not name the sample"

version="$("$root/usr/bin/queue-display" --version)"
echo "$version"
grep -qE '^queue-display [0-9]+\.[0-9]+\.[0-9]+' <<<"$version" || fail "--version printed: $version"
grep -qF "$(dpkg-deb -f "$deb" Version)" <<<"$version" || fail "--version does not match the package"
echo "test_package: passed"
