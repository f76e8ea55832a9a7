#!/usr/bin/env bash
# Builds the .deb of the build tree with cpack, checks its control fields and file
# list, unpacks it into a temporary root and starts the launcher from there:
#   1. the complete package passes the start-up checks, keeps running and exits on
#      SIGTERM, logging "exited";
#   2. with the harness entry and the runtime link broken inside the unpacked root,
#      start-up fails naming both paths inside that root, which shows the installed
#      launcher finds its resources at <root>/usr/share/ingrove-reraduz;
#   3. a build configured without RERADUZ_AUTOMATION (every shipped one) has no
#      "--automation" switch in its launcher; in a build with it (the test presets) the
#      same look finds the switch, which shows the look works.
# Exit 77 = skipped.
set -uo pipefail

CPACK= CONFIG= WORK= VERSION= APP_ID= HARNESS= NODE=/usr/bin/node LAUNCHER_BUILT=1 AUTOMATION=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cpack) CPACK=$2 ;;
    --config) CONFIG=$2 ;;
    --work) WORK=$2 ;;
    --version) VERSION=$2 ;;
    --app-id) APP_ID=$2 ;;
    --harness) HARNESS=$2 ;;
    --node) NODE=$2 ;;
    --launcher-built) LAUNCHER_BUILT=$2 ;;
    --automation) AUTOMATION=$2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

skip() { echo "SKIPPED: $*"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
fatal() { echo "FAIL: $*"; exit 1; }

[ "$LAUNCHER_BUILT" = 1 ] || skip "this build has no launcher (target ingrove-reraduz); nothing to package"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
[ -f "$HARNESS/cli/lib/bin.js" ] || skip "the harness tree $HARNESS has no cli/lib/bin.js yet"
[ -e "$NODE" ] || skip "$NODE is missing: the package's runtime link would point nowhere on this machine"

# A display and a session bus, when not run inside ./dev test's desktop session.
if [ -z "${DISPLAY:-}" ] && [ -z "${RERADUZ_PACKAGE_TEST_WRAPPED:-}" ]; then
  command -v xvfb-run >/dev/null || skip "no DISPLAY and no xvfb-run"
  export RERADUZ_PACKAGE_TEST_WRAPPED=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- bash "$0" \
    --cpack "$CPACK" --config "$CONFIG" --work "$WORK" --version "$VERSION" --app-id "$APP_ID" \
    --harness "$HARNESS" --node "$NODE" --launcher-built "$LAUNCHER_BUILT" --automation "$AUTOMATION"
fi
[ -n "${DISPLAY:-}" ] || skip "no display"

rm -rf "$WORK"
mkdir -p "$WORK/pkg" "$WORK/root"
WORK=$(readlink -f "$WORK")

# --- the package -------------------------------------------------------------------
echo "== cpack -G DEB"
# gzip: the test's package is large (sanitizer build) and only unpacked once.
if ! "$CPACK" --config "$CONFIG" -G DEB -B "$WORK/pkg" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
  >"$WORK/cpack.log" 2>&1; then
  cat "$WORK/cpack.log"
  fatal "cpack failed"
fi
mapfile -t debs < <(find "$WORK/pkg" -maxdepth 1 -name '*.deb')
[ ${#debs[@]} -eq 1 ] || { cat "$WORK/cpack.log"; fatal "expected one .deb, found ${#debs[@]}"; }
DEB=${debs[0]}
echo "package: $DEB"
case "$(basename "$DEB")" in
  "ingrove-reraduz_${VERSION}_"*.deb) ;;
  *) fail "package file name $(basename "$DEB") is not ingrove-reraduz_${VERSION}_<arch>.deb" ;;
esac

# --- control fields ------------------------------------------------------------------
field() { dpkg-deb -f "$DEB" "$1"; }
echo "== control"
dpkg-deb -f "$DEB"
[ "$(field Package)" = "ingrove-reraduz" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$VERSION" ] || fail "Version is '$(field Version)', expected $VERSION"
[ "$(field Description | head -n 1)" = "Ingrove Reraduz — a coding agent for your projects" ] ||
  fail "Description's first line is '$(field Description | head -n 1)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=", $(field Depends),"
# Packages the launcher cannot start without (runtime, shell, keyring client, TLS).
for pkg in nodejs libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libssl3 libicu72; do
  [[ $depends =~ [,\ ]${pkg}[\ ,] ]] || fail "Depends lacks $pkg: $(field Depends)"
done
[[ ", $(field Recommends)," =~ [,\ ]gnome-keyring[\ ,] ]] || fail "Recommends lacks gnome-keyring"

# --- file list -----------------------------------------------------------------------
echo "== contents"
dpkg-deb -c "$DEB" >"$WORK/contents.txt" || fatal "dpkg-deb -c failed"
# "<mode> <owner> <size> <date> <time> ./path[ -> target]" becomes "<mode>\t<path>\t<target>".
awk '{ mode = $1; line = $0
       for (i = 0; i < 5; i++) sub(/^[^ ]+ +/, "", line)
       target = ""
       if (mode ~ /^l/) { i = index(line, " -> "); target = substr(line, i + 4); line = substr(line, 1, i - 1) }
       sub(/^\.\//, "", line); sub(/\/$/, "", line)
       print mode "\t" line "\t" target }' "$WORK/contents.txt" >"$WORK/contents.tsv"
entry_of() { awk -F '\t' -v p="$1" '$2 == p' "$WORK/contents.tsv"; }
expect_file() {
  local line
  line=$(entry_of "$1")
  [ -n "$line" ] || { fail "package lacks /$1"; return; }
  [[ $line == -* ]] || fail "/$1 is not a regular file: $line"
  [ -z "${2:-}" ] || [[ ${line:3:1} == x ]] || fail "/$1 is not executable: $line"
}
expect_file usr/bin/ingrove-reraduz exec
SHARE=usr/share/ingrove-reraduz
link=$(entry_of "$SHARE/binaries/ingrove-node")
[[ $link == l*$'\t'"$NODE" ]] || fail "/$SHARE/binaries/ingrove-node is not a link to $NODE: '$link'"
expect_file "$SHARE/resources/reraduz/cli/lib/bin.js"
# Every file of the harness tree, and nothing else under resources/reraduz.
if [ -d "$HARNESS" ]; then
  (cd "$HARNESS" && find . -type f ! -name '*~' ! -name '*.swp' ! -path '*/.git/*' | sed 's|^\./||' | sort) \
    >"$WORK/harness.expected"
  awk -F '\t' '$1 ~ /^-/ {print $2}' "$WORK/contents.tsv" | sed -n "s|^$SHARE/resources/reraduz/||p" | sort \
    >"$WORK/harness.packaged"
  diff -u "$WORK/harness.expected" "$WORK/harness.packaged" >"$WORK/harness.diff" ||
    { cat "$WORK/harness.diff"; fail "the packaged harness tree differs from $HARNESS"; }
fi
# Nothing outside the launcher, its resource directory, the desktop entry and the icons.
awk -F '\t' '$1 !~ /^d/ {print $2}' "$WORK/contents.tsv" |
  grep -v -E "^(usr/bin/ingrove-reraduz|$SHARE/.+|usr/share/applications/[^/]+\.desktop|usr/share/icons/hicolor/[0-9]+x[0-9]+/apps/[^/]+\.png)$" \
    >"$WORK/stray.txt"
[ ! -s "$WORK/stray.txt" ] || fail "unexpected files in the package: $(tr '\n' ' ' <"$WORK/stray.txt")"

# --- unpacked root ---------------------------------------------------------------------
dpkg-deb -x "$DEB" "$WORK/root" || fatal "dpkg-deb -x failed"
ROOT=$WORK/root
mapfile -t entries < <(find "$ROOT/usr/share/applications" -name '*.desktop' 2>/dev/null)
if [ ${#entries[@]} -ne 1 ]; then
  fail "expected one desktop entry in /usr/share/applications, found ${#entries[@]}"
else
  entry=${entries[0]}
  echo "== $(basename "$entry")"
  cat "$entry"
  grep -q '^\[Desktop Entry\]' "$entry" || fail "desktop entry has no [Desktop Entry] group"
  grep -q '^Type=Application$' "$entry" || fail "desktop entry is not Type=Application"
  exec_cmd=$(sed -n 's/^Exec=//p' "$entry" | head -n 1 | awk '{print $1}')
  case "$exec_cmd" in
    /*) [ -x "$ROOT$exec_cmd" ] || fail "Exec= names $exec_cmd, which the package does not hold" ;;
    "") fail "desktop entry has no Exec=" ;;
    *) [ -x "$ROOT/usr/bin/$exec_cmd" ] || fail "Exec= names $exec_cmd, not in the package's /usr/bin" ;;
  esac
  icon=$(sed -n 's/^Icon=//p' "$entry" | head -n 1)
  if [ -z "$icon" ]; then
    fail "desktop entry has no Icon="
  else
    for size in 32x32 128x128 256x256; do
      [ -f "$ROOT/usr/share/icons/hicolor/$size/apps/$icon.png" ] ||
        fail "no $size icon named '$icon' (the entry's Icon=) in the hicolor theme"
    done
  fi
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
  fi
fi

# --- starting the unpacked launcher ----------------------------------------------------
LAUNCHER=$ROOT/usr/bin/ingrove-reraduz
[ -x "$LAUNCHER" ] || { echo "$failures failure(s)"; fatal "no launcher at $LAUNCHER"; }

echo "== WebDriver control"
if grep -qaF -- "--automation" "$LAUNCHER"; then
  [ "$AUTOMATION" = 1 ] || fail "the packaged launcher accepts --automation (WebDriver control)"
  [ "$AUTOMATION" = 0 ] || echo "this build has it (RERADUZ_AUTOMATION=ON), as a test build may"
else
  [ "$AUTOMATION" = 0 ] || fail "--automation not found in a build that has it: the look is wrong"
  [ "$AUTOMATION" = 1 ] || echo "the packaged launcher has no --automation switch"
fi
export WEBKIT_DISABLE_DMABUF_RENDERER=1
pid=
cleanup() { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; }
trap cleanup EXIT

# start_launcher <name>: a fresh HOME and XDG directories under $WORK/<name>.
start_launcher() {
  local dir=$WORK/$1
  mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/run"
  chmod 700 "$dir/run"
  LOG=$dir/data/$APP_ID/logs/reraduz.log
  ERR=$dir/stderr.txt
  HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache \
    XDG_RUNTIME_DIR=$dir/run "$LAUNCHER" >"$dir/stdout.txt" 2>"$ERR" &
  pid=$!
}
# wait_exit <seconds>: sets status when the launcher ended in time.
wait_exit() {
  local i
  status=
  for ((i = 0; i < $1 * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      pid=
      return 0
    fi
    sleep 0.1
  done
  return 1
}
show() { echo "-- stderr:"; cat "$ERR"; echo "-- log:"; cat "$LOG" 2>/dev/null; }

echo "== start the unpacked launcher"
start_launcher complete
started=0
for ((i = 0; i < 600; i++)); do
  if grep -qF "[app] Ingrove Reraduz $VERSION starting" "$LOG" 2>/dev/null; then
    started=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ $started = 0 ]; then
  show
  fail "the launcher never logged 'Ingrove Reraduz $VERSION starting' to $LOG"
else
  # The start-up checks follow right after that line; a failure ends the process.
  sleep 3
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
    show
    fail "the launcher ended during start-up (status $status)"
    pid=
  fi
  if grep -q "Failed to setup app" "$ERR"; then
    show
    fail "start-up failed"
  fi
  if [ -n "$pid" ]; then
    kill -TERM "$pid"
    if wait_exit 20; then
      echo "launcher ended with status $status after SIGTERM"
      [ "$(tail -n 1 "$LOG" | sed 's/^[0-9.]* //')" = "[app] exited" ] ||
        { show; fail "the log does not end with '[app] exited'"; }
    else
      show
      fail "the launcher did not end within 20 s of SIGTERM"
      kill -KILL "$pid"
      pid=
    fi
  fi
fi

echo "== start it with the harness entry and the runtime link broken"
SHARE_ABS=$ROOT/usr/share/ingrove-reraduz
rm -f "$SHARE_ABS/resources/reraduz/cli/lib/bin.js"
ln -sfn "$WORK/no-such-node" "$SHARE_ABS/binaries/ingrove-node"
start_launcher incomplete
if wait_exit 60; then
  expected="Failed to setup app: This installation of Ingrove Reraduz is incomplete — the bundled Node runtime ($SHARE_ABS/binaries/ingrove-node) and the harness entry ($SHARE_ABS/resources/reraduz/cli/lib/bin.js) could not be found. Reinstall the app; if it keeps happening, the build is at fault, not your machine."
  [ "$status" -ne 0 ] || fail "an incomplete installation ended with status 0"
  grep -qxF "$expected" "$ERR" || { show; echo "expected: $expected"; fail "no start-up failure naming both installed paths"; }
else
  show
  fail "an incomplete installation kept running"
fi

if [ $failures -eq 0 ]; then
  rm -rf "$WORK"
  echo "package test passed"
  exit 0
fi
echo "$failures failure(s); files kept in $WORK"
exit 1
