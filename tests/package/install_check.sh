#!/usr/bin/env bash
# Installs the project's Debian packages into the system with dpkg -i and
# uses them as a user of the system would, then removes them again:
#
#   tests/package/install_check.sh libulogi1_*.deb libulogi-dev_*.deb usagelog_*.deb
#
# - the libraries lie in the system's library directory, without a run
#   path, and the programs in /usr/bin, without one either;
# - tests/install/consumer, an outside project, configures against the
#   system's CMake package (find_package finds /usr's), builds and runs;
# - the same sources build by hand through pkg-config and run, loading the
#   libraries from /usr;
# - usagelog-server --version runs from /usr/bin and names the packages'
#   version, as every installed program does, and each has its manual page;
# - the service's unit is installed and its user exists (made by
#   systemd-sysusers from the package's postinst, where there is one);
# - a server started from /usr/bin stores a report sent by usagelog-report,
#   which usagelog-query reads back.
#
# Root only; otherwise it says so and exits 0. The packages are purged at
# the end, also after a failure or an interruption; it refuses to start
# when one of them is installed already (from elsewhere: remove it first).
# One check at a time runs on a machine (a lock), and dpkg's own lock is
# waited for, a bounded time.
#
# Exit code: 0 when every check passed (or it was skipped), 1 otherwise,
# 2 on a usage error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

if [ $# -eq 0 ] || [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
  [ $# -eq 0 ] && exit 2
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install check: skipped, installing packages with dpkg needs root"
  exit 0
fi
debs=()
for deb in "$@"; do
  [ -f "$deb" ] || { echo "install check: no such package file: $deb" >&2; exit 2; }
  debs+=("$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")")
done
mapfile -t packages < <(for deb in "${debs[@]}"; do dpkg-deb --field "$deb" Package; done)
version=$(dpkg-deb --field "${debs[0]}" Version)

exec 9>/run/lock/ulogi-package-install-check.lock
if ! flock -w 600 9; then
  echo "install check: another install check has held its lock for 10 minutes" >&2
  exit 1
fi
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
    echo "install check: $package is installed already; remove it first (dpkg --purge $package)" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/ulogi-install-check.XXXXXX)
server_pid=""
# dpkg refuses while another dpkg or apt runs; wait for it, a bounded time.
dpkg_waiting() {
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    if [ $tries -ge 60 ] || ! fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock >/dev/null 2>&1; then
      return 1
    fi
    sleep 5
  done
}
cleanup() {
  local status=$?
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  if ! dpkg_waiting dpkg --purge "${packages[@]}" >/dev/null; then
    echo "install check: removing ${packages[*]} failed; remove them by hand" >&2
    status=1
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() { echo "install check: $*" >&2; exit 1; }
step() { echo "-- $*"; }

step "dpkg -i ${debs[*]##*/}"
dpkg_waiting dpkg -i "${debs[@]}" >/dev/null || fail "dpkg -i failed"
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

step "no run paths in the installed libraries and programs"
mapfile -t installed < <(dpkg -L "${packages[@]}" | grep -E "^($libdir/lib[^/]*\.so\.[0-9.]*|/usr/bin/[^/]*)$" | sort -u)
[ ${#installed[@]} -gt 0 ] || fail "dpkg -L lists no library and no program"
for file in "${installed[@]}"; do
  [ -L "$file" ] && continue
  if readelf -d "$file" | grep -qE '\((RPATH|RUNPATH)\)'; then
    fail "$file carries a run path: $(readelf -d "$file" | grep -E 'RPATH|RUNPATH')"
  fi
done

step "usagelog-server --version from /usr/bin, every program's version and manual page"
[ "$(command -v usagelog-server)" = /usr/bin/usagelog-server ] || fail "usagelog-server is not found in /usr/bin"
got=$(env -u IPC2_RUNTIME_DIR /usr/bin/usagelog-server --version)
[ "$got" = "usagelog-server $version" ] || fail "usagelog-server --version said '$got', expected 'usagelog-server $version'"
# Every program of every package has its page and its version.
for program in $(dpkg -L "${packages[@]}" | grep '^/usr/bin/'); do
  [ -f "/usr/share/man/man1/${program##*/}.1.gz" ] || fail "$program has no manual page"
  got=$(env -u IPC2_RUNTIME_DIR "$program" --version) || fail "$program --version failed"
  [ "$got" = "${program##*/} $version" ] || fail "$program --version said '$got', expected '${program##*/} $version'"
done

step "the service's unit and user"
dpkg -L usagelog | grep -q '/systemd/system/usagelog-server.service$' || fail "usagelog ships no usagelog-server.service"
if command -v systemd-sysusers >/dev/null 2>&1; then
  getent passwd usagelog >/dev/null || fail "installing usagelog made no user usagelog for its service"
fi

step "an outside project through find_package(ulogi)"
cmake -S "$source_dir/tests/install/consumer" -B "$work/cmake" -G Ninja \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log" >&2; fail "configuring the consumer against the system's package failed"; }
found=$(grep '^ulogi_DIR:' "$work/cmake/CMakeCache.txt")
[ "$found" = "ulogi_DIR:PATH=$libdir/cmake/ulogi" ] || fail "the consumer found the package elsewhere: $found"
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "building the consumer failed"; }
for name in consumer dus_user reporter_user; do
  "$work/cmake/$name" || fail "$name built through find_package failed"
done

step "the same sources through pkg-config"
for case in "consumer ulogi main.cpp" "dus_user ulogi-dus dus_user.cpp" \
            "reporter_user ulogi-reporter reporter_user.cpp"; do
  read -r name module source <<<"$case"
  # shellcheck disable=SC2046
  c++ -std=c++17 "$source_dir/tests/install/consumer/$source" $(pkg-config --cflags --libs "$module") \
    -o "$work/$name-pc" || fail "building $name through pkg-config $module failed"
  "$work/$name-pc" || fail "$name built through pkg-config failed"
  # /lib may be a link to /usr/lib, so paths are compared resolved.
  while read -r library path; do
    [ "$(dirname "$(readlink -f "$path")")" = "$(readlink -f "$libdir")" ] \
      || fail "$name loads $library from $path, not from $libdir"
  done < <(ldd "$work/$name-pc" | awk '/libulogi/ { print $1, $3 }')
done

step "the programs from /usr/bin: serve, report, query"
mkdir -m 0700 "$work/run"
/usr/bin/usagelog-server --db "$work/usage.db" --runtime-dir "$work/run" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q 'serving' "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; fail "usagelog-server ended at start"; }
  sleep 0.1
done
grep -q 'serving' "$work/server.out" || fail "usagelog-server did not serve within 10 s"
timeout 30 /usr/bin/usagelog-report --runtime-dir "$work/run" --client install-check ui-action "installed from the package" \
  || fail "usagelog-report could not report to the installed server"
kill -TERM "$server_pid"
wait "$server_pid" || fail "usagelog-server did not stop cleanly"
server_pid=""
timeout 30 /usr/bin/usagelog-query --db "$work/usage.db" | grep -q "installed from the package" \
  || fail "usagelog-query did not read back the report"

echo "install check: the packages install, serve outside projects through CMake and pkg-config, and run from /usr/bin"
