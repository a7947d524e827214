#!/usr/bin/env bash
# The Debian packages of a build configured with the /usr prefix: CPack makes
# them, they unpack into a scratch root, the programs there run, systemd
# accepts the unit as installed, and lintian reports no errors.
#   tests/packaging/check_packages.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/tarvello-packages-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_packages: $*" >&2; exit 1; }

grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr$' "$build/CMakeCache.txt" || fail "$build is not configured with -DCMAKE_INSTALL_PREFIX=/usr"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
relay=$(ls "$work"/out/tarvello-relay_*.deb)
client=$(ls "$work"/out/tarvello_*.deb)

# What each package holds and needs.
for want in ./usr/bin/tarvello-relay ./usr/lib/systemd/system/tarvello-relay.service ./etc/default/tarvello-relay \
            ./etc/tarvello-relay/relay.toml ./usr/share/doc/tarvello-relay/examples/relay-node.toml ./usr/share/doc/tarvello-relay/copyright; do
  dpkg-deb -c "$relay" | awk '{print $6}' | grep -qx "$want" || fail "tarvello-relay lacks $want"
done
dpkg-deb -c "$client" | awk '{print $6}' | grep -qx ./usr/bin/tarvello || fail "tarvello lacks ./usr/bin/tarvello"
dpkg-deb -f "$relay" Depends | grep -q 'libsqlite3' || fail "tarvello-relay does not depend on libsqlite3: $(dpkg-deb -f "$relay" Depends)"
dpkg-deb -f "$relay" Depends | grep -q 'adduser' || fail "tarvello-relay does not depend on adduser"
dpkg-deb --ctrl-tarfile "$relay" | tar -t | grep -qx './postinst' || fail "tarvello-relay has no postinst"
dpkg-deb --ctrl-tarfile "$relay" | tar -xO ./conffiles | grep -qx /etc/tarvello-relay/relay.toml || fail "relay.toml is no conffile"

# Unpacked into a scratch root: the programs run from there.
root=$work/root
mkdir -p "$root"
dpkg -x "$relay" "$root"
dpkg -x "$client" "$root"
version=$("$root/usr/bin/tarvello-relay" --version)
[ "$version" = "$("$build/relay/tarvello-relay" --version)" ] || fail "tarvello-relay --version says \"$version\""
"$root/usr/bin/tarvello" --version >/dev/null || fail "tarvello --version failed"
grep -q '^ExecStart=/usr/bin/tarvello-relay --config /etc/tarvello-relay/relay.toml' "$root/usr/lib/systemd/system/tarvello-relay.service" \
  || fail "the unit does not start /usr/bin/tarvello-relay"

# systemd reads the unit as installed there (with the system's own targets
# and kill, which the unit's dependencies and ExecReload name).
mkdir -p "$root/usr/lib/systemd/system"
cp -a /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/" 2>/dev/null || true
[ -e "$root/bin" ] || ln -s usr/bin "$root/bin"
cp /usr/bin/kill "$root/usr/bin/kill"
systemd-analyze verify --root="$root" /usr/lib/systemd/system/tarvello-relay.service || fail "systemd-analyze verify failed"

# lintian: warnings are listed, errors fail.
lintian --tag-display-limit 0 "$relay" "$client" >"$work/lintian.log" 2>&1 || true
grep -v '^running with root\|A future release' "$work/lintian.log" || true
! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"
echo "check_packages: $(basename "$relay") and $(basename "$client") pass"
