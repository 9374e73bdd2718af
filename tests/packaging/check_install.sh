#!/usr/bin/env bash
# Checks what `make install` and `make package` produce from an optimised build folder (first
# argument): the installed files, a stripped program that runs, the user unit, and a Debian
# package with the dependencies dpkg-shlibdeps found that installs into a scratch root.
set -euo pipefail
build=${1:?usage: check_install.sh <build folder>}
build=$(cd "$build" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

# 1. cmake --install into a temporary DESTDIR.
DESTDIR="$scratch/dest" cmake --install "$build" --prefix /opt/vesk >/dev/null
root="$scratch/dest/opt/vesk"
for f in bin/vesk share/doc/vesk/README.md share/systemd/user/vesk.service; do
  [ -f "$root/$f" ] || fail "missing $f after install"
done
# hux, the Linux desktop bridge, sits beside vesk when this machine can build it.
with_hux=
if [ -f "$build/hux" ]; then
  with_hux=1
  [ -f "$root/bin/hux" ] || fail "hux was built but not installed"
  file -b "$root/bin/hux" | grep -q 'not stripped' && fail "bin/hux is not stripped"
  "$root/bin/hux" version | grep -q '^hux ' || fail "installed hux version failed"
  grep -qx "Environment=VESK_HUX=/opt/vesk/bin/hux" "$root/share/systemd/user/vesk.service" ||
    fail "the unit does not name the installed hux"
fi
file -b "$root/bin/vesk" | grep -q 'not stripped' && fail "bin/vesk is not stripped"
out=$("$root/bin/vesk" version) || fail "installed vesk version failed"
[ -n "$out" ] || fail "installed vesk version printed nothing"
grep -qx "ExecStart=/opt/vesk/bin/vesk daemon" "$root/share/systemd/user/vesk.service" ||
  fail "the unit does not start the installed program"
grep -qx "Restart=on-failure" "$root/share/systemd/user/vesk.service" || fail "unit: no restart"

# 2. The user unit, as systemd reads it.
if command -v systemd-analyze >/dev/null; then
  unit_dir="$scratch/unit"
  mkdir -p "$unit_dir"
  sed "s|/opt/vesk/bin/vesk|$root/bin/vesk|" "$root/share/systemd/user/vesk.service" \
    >"$unit_dir/vesk.service"
  if ! msgs=$(systemd-analyze verify --user "$unit_dir/vesk.service" 2>&1); then
    # Without a user manager (a container, CI) the user mode cannot start; read it as a unit file.
    msgs=$(systemd-analyze verify "$unit_dir/vesk.service" 2>&1) || fail "unit: $msgs"
  fi
  if echo "$msgs" | grep -i 'vesk.service' | grep -qiv 'graphical-session'; then fail "unit: $msgs"; fi
else
  echo "check_install: systemd-analyze is not installed; the unit file is not verified"
fi

# 3. The Debian package.
rm -f "$build"/vesk_*.deb
(cd "$build" && cpack >/dev/null) || fail "cpack failed"
deb=$(ls "$build"/vesk_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package in $build"
contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/vesk ./usr/share/doc/vesk/README.md ./usr/share/systemd/user/vesk.service; do
  echo "$contents" | grep -q " $f\$" || fail "package lacks $f"
done
if [ -n "$with_hux" ]; then
  echo "$contents" | grep -q " ./usr/bin/hux\$" || fail "package lacks ./usr/bin/hux"
fi
depends=$(dpkg-deb --field "$deb" Depends)
echo "$depends" | grep -q 'libc6' || fail "package dependencies look wrong: $depends"
echo "$depends" | grep -qiE 'asan|ubsan|tsan' && fail "package depends on a sanitizer: $depends"
dpkg-deb --field "$deb" Package Version Architecture >/dev/null
mkdir -p "$scratch/root/var/lib/dpkg/updates" "$scratch/root/var/lib/dpkg/info"
touch "$scratch/root/var/lib/dpkg/status"
dpkg --root="$scratch/root" --force-depends --force-not-root --log=/dev/null \
  --install "$deb" >/dev/null 2>"$scratch/dpkg.err" || fail "dpkg --root: $(cat "$scratch/dpkg.err")"
[ -x "$scratch/root/usr/bin/vesk" ] || fail "the package did not install usr/bin/vesk"
if [ -n "$with_hux" ]; then
  [ -x "$scratch/root/usr/bin/hux" ] || fail "the package did not install usr/bin/hux"
fi
grep -qx "ExecStart=/usr/bin/vesk daemon" "$scratch/root/usr/share/systemd/user/vesk.service" ||
  fail "the packaged unit does not start /usr/bin/vesk"
if [ -n "$with_hux" ]; then
  grep -qx "Environment=VESK_HUX=/usr/bin/hux" "$scratch/root/usr/share/systemd/user/vesk.service" ||
    fail "the packaged unit does not name /usr/bin/hux"
fi
echo "check_install: ok ($(basename "$deb"); Depends: $depends)"
