#!/usr/bin/env bash
# Tries out the Debian package that scripts/package.sh made:
#   scripts/package-test.sh [--install] [PACKAGE.deb]   (default: the one in build-package)
# It unpacks the package into a temporary root, checks its control fields and file layout, and
# runs the programs from there. With --install it also installs the package with apt-get, runs
# the installed programs and removes the package again — where that is possible (root, or
# password-less sudo, and apt-get present); otherwise that part is skipped with a message.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

install=0
DEB=""
for arg in "$@"; do
  case "$arg" in
    --install) install=1 ;;
    -*) echo "usage: package-test.sh [--install] [PACKAGE.deb]" >&2; exit 2 ;;
    *) DEB="$arg" ;;
  esac
done
if [ -z "$DEB" ]; then
  version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$ROOT/build-package/CMakeCache.txt" 2>/dev/null || true)"
  DEB="$ROOT/build-package/tolvo_${version}_$(dpkg --print-architecture).deb"
fi
if [ ! -f "$DEB" ]; then
  echo "package-test.sh: no package at $DEB (make it with scripts/package.sh)" >&2
  exit 1
fi
DEB="$(cd "$(dirname "$DEB")" && pwd)/$(basename "$DEB")"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# Runs a program with a time-out; its standard output goes to $out, its status to $rc.
run() {
  local o
  set +e
  o="$(timeout 30 "$@" 2>&1)"
  rc=$?
  set -e
  out="$o"
}

VERSION="$(dpkg-deb -f "$DEB" Version)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# ---- control fields -----------------------------------------------------------------------------
[ "$(dpkg-deb -f "$DEB" Package)" = tolvo ] && pass "package name" || fail "package is not named tolvo"
depends="$(dpkg-deb -f "$DEB" Depends)"
# The package names in a relation field, one a line, and whether each carries a version.
names() { tr ',|' '\n\n' | sed -E 's/^ *([^ (]+).*/\1/'; }
versioned() { tr ',|' '\n\n' | sed -n -E 's/^ *([^ (]+) \(>= .*/\1/p'; }
# Worked out from the programs: a library each of them links must show up, with a version.
for lib in libc6 libstdc++6 libqt6core6 libqt6widgets6 libqt6network6 libqt6serialport6 \
  libqt6bluetooth6 libcurl4 libsecret-1-0; do
  if versioned <<<"$depends" | grep -qxF "$lib"; then
    pass "depends on $lib"
  else
    fail "Depends lacks $lib: $depends"
  fi
done
names <<<"$depends" | grep -qxF qt6-qpa-plugins && pass "depends on qt6-qpa-plugins" ||
  fail "Depends lacks qt6-qpa-plugins: $depends"
dpkg-deb -f "$DEB" Recommends | names | grep -qxF openssh-client && pass "recommends openssh-client" ||
  fail "Recommends lacks openssh-client"
names <<<"$depends" | grep -qxF python3 && fail "python3 is needed on remote hosts only, not a dependency"

# ---- layout ---------------------------------------------------------------------------------------
ROOTFS="$WORK/root"
dpkg-deb -x "$DEB" "$ROOTFS"
for f in usr/bin/tolvo-daemon usr/bin/tolvo-stats usr/bin/tolvo-hook usr/bin/tolvo-devsim \
  usr/share/tolvo/assets/claude_logs.py usr/share/tolvo/assets/img/happy.png \
  usr/lib/systemd/user/tolvo-daemon.service usr/share/applications/tolvo.desktop \
  usr/share/icons/hicolor/256x256/apps/tolvo.png usr/share/doc/tolvo/README.md \
  usr/share/doc/tolvo/copyright usr/share/doc/tolvo/changelog.gz \
  usr/share/man/man1/tolvo-daemon.1.gz usr/share/man/man1/tolvo-stats.1.gz \
  usr/share/man/man1/tolvo-hook.1.gz \
  usr/share/man/man1/tolvo-devsim.1.gz; do
  [ -f "$ROOTFS/$f" ] || fail "missing /$f"
done
# The unit is written at install time; it must name where the daemon lands, not where it was staged.
unit="$ROOTFS/usr/lib/systemd/user/tolvo-daemon.service"
if [ -f "$unit" ]; then
  grep -qx "ExecStart=/usr/bin/tolvo-daemon --headless" "$unit" && pass "unit starts /usr/bin/tolvo-daemon" ||
    fail "unit: $(grep ExecStart "$unit")"
  grep -qx "Documentation=file:///usr/share/doc/tolvo/README.md" "$unit" && pass "unit documentation path" ||
    fail "unit: $(grep Documentation "$unit")"
  # Exit 1 (no usable Claude Code login) and 2 (command line) end it instead of a restart loop.
  grep -qx "RestartPreventExitStatus=1 2" "$unit" && pass "unit does not restart on exit 1 or 2" ||
    fail "unit: $(grep RestartPrevent "$unit")"
fi
# Nothing shipped may point back into the tree it was built in.
if leaks="$(grep -rl -F "$ROOT" "$ROOTFS" 2>/dev/null)"; then
  fail "files naming the build tree $ROOT: $leaks"
else
  pass "no file names the build tree"
fi
owners="$(dpkg-deb -c "$DEB" | awk '{print $2}' | sort -u)"
[ "$owners" = root/root ] && pass "every file belongs to root" || fail "owners in the package: $owners"
[ -z "$(find "$ROOTFS/usr/bin" -type f ! -perm -0755)" ] && pass "programs are executable" ||
  fail "programs without 0755: $(find "$ROOTFS/usr/bin" -type f ! -perm -0755)"

# ---- the programs, run from the unpacked root -----------------------------------------------------
# A private home, so that nothing here reads or writes the user's own settings or logs.
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME"

check_programs() {  # $1: the folder holding the programs
  local bin="$1"
  run "$bin/tolvo-daemon" --version
  [ $rc -eq 0 ] && [ "$out" = "Tolvo daemon $VERSION" ] && pass "$bin/tolvo-daemon --version" ||
    fail "$bin/tolvo-daemon --version: status $rc, printed '$out'"
  run "$bin/tolvo-stats" --help
  [ $rc -eq 0 ] && grep -q "^usage: tolvo-stats" <<<"$out" && pass "$bin/tolvo-stats --help" ||
    fail "$bin/tolvo-stats --help: status $rc, printed '$out'"
  run "$bin/tolvo-hook" --version
  [ $rc -eq 0 ] && [ "$out" = "tolvo-hook $VERSION" ] && pass "$bin/tolvo-hook --version" ||
    fail "$bin/tolvo-hook --version: status $rc, printed '$out'"
  # As Claude Code runs it: the event on standard input, nothing printed, status 0, the event
  # in the spool of the private home.
  rm -rf "$HOME/.local/state/tolvo/hooks"
  out="$(printf '%s' '{"session_id":"s-pkg","cwd":"/w/desk","hook_event_name":"Stop"}' |
    env -u XDG_STATE_HOME timeout 30 "$bin/tolvo-hook" 2>&1)" && rc=0 || rc=$?
  [ $rc -eq 0 ] && [ -z "$out" ] && grep -qs '"session":"s-pkg"' "$HOME"/.local/state/tolvo/hooks/*.json &&
    pass "$bin/tolvo-hook as a hook" || fail "$bin/tolvo-hook as a hook: status $rc, printed '$out'"
  run "$bin/tolvo-devsim" --help
  [ $rc -eq 0 ] && grep -q "^usage: tolvo-devsim" <<<"$out" && pass "$bin/tolvo-devsim --help" ||
    fail "$bin/tolvo-devsim --help: status $rc, printed '$out'"
  # One real run over a log folder: the day's numbers come out as one JSON object.
  mkdir -p "$WORK/logs"
  run "$bin/tolvo-stats" --dir "$WORK/logs"
  [ $rc -eq 0 ] && python3 -c 'import json,sys; assert isinstance(json.loads(sys.argv[1]), dict)' "$out" \
    2>/dev/null && pass "$bin/tolvo-stats over an empty log folder" ||
    fail "$bin/tolvo-stats --dir: status $rc, printed '$out'"
}
check_programs "$ROOTFS/usr/bin"

# ---- installed with apt-get -----------------------------------------------------------------------
install_and_remove() {
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      echo "skipped: installing the package needs root or password-less sudo"
      return 0
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "skipped: no apt-get on this machine"
    return 0
  fi
  if dpkg-query -W -f='${Status}' tolvo 2>/dev/null | grep -q "ok installed"; then
    echo "skipped: a tolvo package is installed already; it is left as it is"
    return 0
  fi
  APT=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300)
  local apt=("${APT[@]}")
  # Removed again however this ends.
  trap '"${APT[@]}" purge tolvo >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
  if ! "${apt[@]}" install "$DEB" >"$WORK/apt-install.log" 2>&1; then
    cat "$WORK/apt-install.log" >&2
    fail "apt-get install $DEB"
    return 0
  fi
  pass "apt-get install $(basename "$DEB")"
  [ "$(dpkg-query -W -f='${Version}' tolvo)" = "$VERSION" ] && pass "dpkg lists tolvo $VERSION" ||
    fail "dpkg lists tolvo $(dpkg-query -W -f='${Version}' tolvo)"
  check_programs /usr/bin
  man -w tolvo-daemon >/dev/null 2>&1 && pass "man tolvo-daemon" || fail "no manual page for tolvo-daemon"
  if command -v systemd-analyze >/dev/null 2>&1; then
    run systemd-analyze verify /usr/lib/systemd/user/tolvo-daemon.service
    [ $rc -eq 0 ] && pass "systemd-analyze verify on the unit" || fail "systemd-analyze verify: $out"
  fi
  if "${apt[@]}" purge tolvo >"$WORK/apt-purge.log" 2>&1; then
    pass "apt-get purge tolvo"
  else
    cat "$WORK/apt-purge.log" >&2
    fail "apt-get purge tolvo"
  fi
  for f in /usr/bin/tolvo-daemon /usr/share/tolvo /usr/lib/systemd/user/tolvo-daemon.service; do
    [ ! -e "$f" ] || fail "$f is left after removal"
  done
  trap 'rm -rf "$WORK"' EXIT
}
if [ $install -eq 1 ]; then install_and_remove; fi

if [ $failures -ne 0 ]; then
  echo "package-test.sh: $failures check(s) failed for $DEB" >&2
  exit 1
fi
echo "package-test.sh: all checks passed for $DEB"
