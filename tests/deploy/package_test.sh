#!/usr/bin/env bash
# The Debian package as a gateway receives it: built by scripts/package in a build folder of
# its own in which nothing else was built (as from a clean clone), its metadata and
# contents, stripped binaries, maintainer scripts that never fail without systemd, an
# install and removal with dpkg into a root of its own, the installed connector reporting
# the package's version, the units checked and scored by systemd-analyze, and lintian.
#   package_test.sh SOURCE_DIR
set -uo pipefail

src="$(realpath "$1")"
work="$(mktemp -d -t varnu-package-XXXXXX)"
build="$work/build"
failures=0
cleanup() {
  [ -n "${connector_pid:-}" ] && kill -9 "$connector_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what="$1"
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

if ! VARNU_BUILD_DIR="$build" "$src/scripts/package" "$work/out" > "$work/package.log" 2>&1; then
  tail -50 "$work/package.log"
  echo "FAIL scripts/package from a build folder in which nothing was built"
  exit 1
fi
pass "scripts/package from a build folder in which nothing was built"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || { echo "FAIL no project version in $build/CMakeCache.txt"; exit 1; }
deb="$work/out/varnu-gateway_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls "$work/out"; echo "FAIL no $deb"; exit 1; }

# --- metadata
field() { dpkg-deb -f "$deb" "$1"; }
check "package name" test "$(field Package)" = varnu-gateway
check "version is the project's ($version)" test "$(field Version)" = "$version"
# The connector takes the text after the first colon of dpkg's Version line: an epoch
# would cut the version it reports.
check "version has no epoch" test "${version#*:}" = "$version"
for lib in libgrpc++ librocksdb librabbitmq libssl3 libcurl4 libprotobuf; do
  check "depends on $lib" grep -q "$lib" <<< "$(field Depends)"
done
check "dependencies resolve on this system" apt-get -s -qq install "$deb" > /dev/null

# --- contents: exactly the four binaries, the four units, the settings folder, the docs, a
# manual page per daemon and the Prometheus scrape job with its alert rules
dpkg-deb -c "$deb" | awk '{print $6}' | sort > "$work/contents"
cat > "$work/expected" << 'EOF'
./etc/
./etc/varnu-gateway/
./lib/
./lib/systemd/
./lib/systemd/system/
./lib/systemd/system/varnu-alarms.service
./lib/systemd/system/varnu-amqp.service
./lib/systemd/system/varnu-buffer.service
./lib/systemd/system/varnu-opcua@.service
./usr/
./usr/bin/
./usr/bin/varnu-alarms
./usr/bin/varnu-amqp
./usr/bin/varnu-buffer
./usr/bin/varnu-gateway
./usr/bin/varnu-opcua
./usr/share/
./usr/share/doc/
./usr/share/doc/varnu-gateway/
./usr/share/doc/varnu-gateway/changelog.gz
./usr/share/doc/varnu-gateway/copyright
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/varnu-gateway.1.gz
./usr/share/man/man8/
./usr/share/man/man8/varnu-alarms.8.gz
./usr/share/man/man8/varnu-amqp.8.gz
./usr/share/man/man8/varnu-buffer.8.gz
./usr/share/man/man8/varnu-opcua.8.gz
./usr/share/varnu-gateway/
./usr/share/varnu-gateway/prometheus/
./usr/share/varnu-gateway/prometheus/varnu-gateway-alerts.yml
./usr/share/varnu-gateway/prometheus/varnu-gateway-scrape.yml
EOF
check "contents" diff -u "$work/expected" "$work/contents"

# --- maintainer scripts: present, executable, silent success where systemd does not run
dpkg-deb -e "$deb" "$work/control"
mkdir -p "$work/failing-bin"
printf '#!/bin/sh\nexit 1\n' > "$work/failing-bin/systemctl"
chmod +x "$work/failing-bin/systemctl"
for script in postinst postrm; do
  check "$script is executable" test -x "$work/control/$script"
  for arg in configure remove purge upgrade; do
    check "$script $arg succeeds without a running systemd" \
      env PATH="$work/failing-bin:$PATH" sh -e "$work/control/$script" "$arg"
  done
done

# --- install into a root of its own, with dpkg as a gateway's owner runs it
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_in_root=(dpkg --root="$root" --force-script-chrootless --force-not-root --log=/dev/null)
check "dpkg installs it" "${dpkg_in_root[@]}" --force-depends -i "$deb" > "$work/dpkg.log" 2>&1
check "dpkg -s gives the version" test "$(dpkg --root="$root" -s varnu-gateway | sed -n 's/^Version: //p')" = "$version"
for bin in varnu-buffer varnu-amqp varnu-alarms varnu-opcua; do
  f="$root/usr/bin/$bin"
  check "$bin has no debug information" sh -c "! readelf -S '$f' | grep -q '\.debug_info'"
  check "$bin has no symbol table" sh -c "! readelf -S '$f' | grep -q '\.symtab'"
  check "$bin is under 8 MB" test "$(stat -c %s "$f")" -lt 8000000
done

# The installed connector looks its version up with `dpkg -s` as on a gateway; this dpkg
# answers from the root above. The first run creates the service file and ends, the
# second reports the version and saves it there.
gateway="$work/gateway"
mkdir -p "$gateway/etc/varnu-gateway" "$work/bin"
printf 'gatewayuid: gw-package-test\n' > "$gateway/etc/varnu-gateway/amqpConfig.yaml"
printf '#!/bin/sh\nexec /usr/bin/dpkg --root="%s" "$@"\n' "$root" > "$work/bin/dpkg"
chmod +x "$work/bin/dpkg"
run_connector() {
  (cd "$gateway" && exec env VARNU_ROOT="$gateway" INSTANCE_NAME=1 PATH="$work/bin:$PATH" \
    "$root/usr/bin/varnu-opcua" >> "$work/connector.out" 2>&1) &
  connector_pid=$!
}
run_connector
wait "$connector_pid"
check "the installed connector's first run creates its service file" test -f "$gateway/etc/varnu-gateway/opcuaConfig_1.yaml"
run_connector
for _ in $(seq 100); do
  grep -q "^version: \"$version\"" "$gateway/etc/varnu-gateway/opcuaConfig_1.yaml" && break
  sleep 0.1
done
kill -TERM "$connector_pid" 2>/dev/null
wait "$connector_pid"
connector_pid=
check "the installed connector reports the package's version" \
  grep -q "^version: \"$version\"" "$gateway/etc/varnu-gateway/opcuaConfig_1.yaml"

# --- units: valid for systemd (binaries found, every option known) and sandboxed. The
# host's own units give the targets they depend on.
units="$root/lib/systemd/system"
find /lib/systemd/system -maxdepth 1 -type f -exec cp -n {} "$units/" \;
cp "$units/varnu-opcua@.service" "$units/varnu-opcua@1.service"
for unit in varnu-buffer varnu-amqp varnu-alarms varnu-opcua@1; do
  check "$unit verifies" systemd-analyze verify --root="$root" "$unit.service"
  score="$(systemd-analyze security --offline=true --root="$root" "$unit.service" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
  echo "     $unit exposure: ${score:-?} (0 safest, 10 unsafe)"
  check "$unit exposure below 3.0" sh -c "systemd-analyze security --offline=true --root='$root' --threshold=30 \
    '$unit.service' > /dev/null 2>&1"
  check "$unit restarts always" grep -q '^Restart=always' "$units/$unit.service"
done
rm -f "$units/varnu-opcua@1.service"

check "dpkg removes it" "${dpkg_in_root[@]}" -r varnu-gateway >> "$work/dpkg.log" 2>&1
check "nothing of it is left but the settings folder" \
  test -z "$(find "$root/usr/bin" "$units" -name 'varnu-*' 2>/dev/null)"

# --- lintian: no errors, no missing or broken manual page (other warnings are shown)
if command -v lintian > /dev/null; then
  lintian --allow-root "$deb" > "$work/lintian.out" 2>&1
  sed 's/^/     /' "$work/lintian.out"
  check "lintian finds no errors" sh -c "! grep -q '^E:' '$work/lintian.out'"
  check "lintian misses no manual page and reads each" \
    sh -c "! grep -Eq 'no-manual-page|manpage-has' '$work/lintian.out'"
else
  echo "skip lintian (not installed)"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- connector output"
  cat "$work/connector.out" 2>/dev/null
  echo "--- dpkg"
  cat "$work/dpkg.log" 2>/dev/null
  echo "$failures check(s) failed"
  exit 1
fi
echo "package $deb: all checks passed"
