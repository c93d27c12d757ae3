# Sourced by the scripts: makes sure the Debian packages a step needs are
# installed. As root a missing package is installed with apt-get; otherwise
# the missing packages are named and the script stops.
#
#   need_packages cmake ninja-build ...

need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing missing packages: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1; then
      apt-get update -qq >/dev/null 2>&1 || true
      apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
  else
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

# Like need_packages for what only some parts need: as root the missing
# packages are installed; otherwise they are named, with what is left out
# for want of them, and the script goes on.
#
#   want_packages "the fleet programs and their tests" nats-server ...
want_packages() {
  local what=$1; shift
  if [ "$(id -u)" -eq 0 ]; then
    need_packages "$@"
    return 0
  fi
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing Debian packages: ${missing[*]}; $what are left out" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
  fi
  return 0
}

# What building and testing the project needs (help2man makes the manual
# pages).
BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
                libsqlite3-dev sqlite3 libcli11-dev nlohmann-json3-dev help2man)
# What making and checking the Debian packages and the ABI needs on top
# (scripts/package, scripts/abi).
PACKAGE_PACKAGES=(dpkg-dev fakeroot file lintian pkg-config abigail-tools)
# What some tests use when it is there, and skip with a message when not
# (systemd-analyze verifies the server's unit, Chromium renders the HTML
# usage report); scripts/test installs them only when run as root.
TEST_PACKAGES=(systemd chromium)
# What the Windows x64 build and its run under the emulator need on top.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest)
# What the fuzz targets need on top.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# What the fleet programs (usagelog-ship, usagelog-collect), their tests and
# scripts/fleet need on top; without them those are left out.
FLEET_PACKAGES=(pkg-config curl nats-server libnats-dev postgresql libpq-dev)

# ULOGI_JOBS caps the parallel jobs of builds and tests (default: every core).
jobs_for_machine() {
  if [ -n "${ULOGI_JOBS:-}" ]; then echo "$ULOGI_JOBS"; return; fi
  nproc 2>/dev/null || echo 2
}
