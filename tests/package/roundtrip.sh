#!/usr/bin/env bash
# The .deb round trip on this machine: make the package from a release build, install
# it, start the installed app with the command of its desktop entry, read its page and
# the control plane it was packaged with, then remove the package and check that nothing
# of it is left while the user's own ~/.orvantis stays. Needs root (it installs into
# /usr); run by scripts/test when it is root.
#   tests/package/roundtrip.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: roundtrip.sh BUILD_DIR}")
cd "$(dirname "$0")/../.."
src=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "package: skipped: installing a package needs root"
  exit 0
fi

work=$(mktemp -d)
app=""
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  # The build's own settings come back whatever happened.
  cmake -S "$src" -B "$build" -DORVANTIS_DEFAULT_SERVER= >/dev/null
  dpkg -s orvantis >/dev/null 2>&1 && dpkg --purge orvantis >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package: FAILED: $*"
  [ -f "$work/app.log" ] && tail -n 20 "$work/app.log"
  exit 1
}

# A previous run that stopped half-way may have left it installed.
dpkg -s orvantis >/dev/null 2>&1 && dpkg --purge orvantis >/dev/null

packaged=https://cp.packaged.example
# The package takes what is installed, and the programs installed are built here: the
# build's test programs are not built for it.
cmake -S "$src" -B "$build" -DORVANTIS_DEFAULT_SERVER="$packaged" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" --target orvantis orvantis-server >/dev/null
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB >"$work/cpack.log" 2>&1) ||
  fail "cpack: $(tail -n 20 "$work/cpack.log")"
deb=$(ls "$work"/orvantis_*.deb)
dpkg -i "$deb" >/dev/null || fail "dpkg -i $(basename "$deb")"
dpkg -L orvantis | sort >"$work/files"

for f in /usr/bin/orvantis /usr/bin/orvantis-server /usr/share/applications/orvantis.desktop \
    /usr/share/icons/hicolor/256x256/apps/orvantis.png /usr/share/icons/hicolor/scalable/apps/orvantis.svg \
    /usr/share/orvantis/default_server.txt /usr/lib/orvantis/orvantis-http.so /usr/lib/orvantis/orvantis-window.so \
    /usr/lib/orvantis/orvantis-zip.so /usr/lib/orvantis/orvantis-checkpoints.so; do
  grep -qx "$f" "$work/files" || fail "$f is not in the package"
  [ -e "$f" ] || fail "$f was not installed"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/orvantis.desktop || fail "desktop entry"
fi

# The command of the desktop entry, run as a desktop would (from another folder, a
# fresh home), windowless here.
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/orvantis.desktop)
mkdir -p "$work/home" "$work/elsewhere"
(cd "$work/elsewhere" && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" ORVANTIS_HEADLESS=1 \
  sh -c "exec $exec_line" >"$work/app.log" 2>&1) &
app=$!
url=""
for _ in $(seq 1 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/app.log" | head -n 1 || true)
  [ -n "$url" ] && break
  kill -0 "$app" 2>/dev/null || fail "the installed app ended at start"
  sleep 0.1
done
[ -n "$url" ] || fail "the installed app printed no page address"
# The process serving it is the installed program, started in the folder given.
for p in $(pgrep -x orvantis); do
  if [ "$(readlink "/proc/$p/exe")" = /usr/bin/orvantis ] && [ "$(readlink "/proc/$p/cwd")" = "$work/elsewhere" ]; then
    pid=$p
  fi
done
[ -n "$pid" ] || fail "the running program is not the installed one"

page=$(curl -sf "$url") || fail "GET / of the installed app"
grep -q '<html' <<<"$page" || fail "the page is not HTML"
token=$(grep -o 'const TOKEN = "[^"]*"' <<<"$page" | head -n 1 | sed 's/.*"\(.*\)"/\1/')
[ -n "$token" ] || fail "no local token in the page"
info=$(curl -sf -H "X-Local-Token: $token" "${url}local/info") || fail "GET /local/info"
grep -q "\"default_server\":\"$packaged\"" <<<"$info" || fail "the packaged control plane was not offered: $info"

# The parts opened on first use come from /usr/lib/orvantis: the HTTP stack reaches a
# closed port and says so (not that it is missing), and the archive packs the workspace.
setup=$(curl -s -H "X-Local-Token: $token" -H "Content-Type: application/json" \
  -d '{"server": "http://127.0.0.1:9", "email": "a@example.com", "password": "password-1"}' "${url}local/setup")
grep -q '连不上' <<<"$setup" || fail "a request to a closed port: $setup"
grep -q '组件缺失' <<<"$setup" && fail "the installed HTTP module was not found: $setup"
mkdir -p "$work/home/Documents/Orvantis"
echo "packed" >"$work/home/Documents/Orvantis/notes.txt"
curl -sf -H "X-Local-Token: $token" "${url}local/files/zip" -o "$work/ws.zip" || fail "GET /local/files/zip"
[ "$(head -c 2 "$work/ws.zip")" = PK ] || fail "the workspace archive is not a zip"
for m in orvantis-http.so orvantis-zip.so; do
  grep -q "/usr/lib/orvantis/$m" "/proc/$pid/maps" || fail "$m was not loaded from /usr/lib/orvantis"
done

kill -TERM "$pid"
wait "$app" 2>/dev/null || true
app=""
pid=""
[ -d "$work/home/.orvantis" ] || fail "the app kept nothing in its home folder"

dpkg --purge orvantis >/dev/null || fail "dpkg --purge"
left=""
while read -r f; do
  # Folders the package shares with others (/usr/bin, …) stay; its own go with it.
  if [ -d "$f" ]; then
    case "$f" in /usr/share/orvantis | /usr/lib/orvantis) [ -e "$f" ] && left+=" $f" ;; esac
  elif [ -e "$f" ] || [ -L "$f" ]; then
    left+=" $f"
  fi
done <"$work/files"
[ -z "$left" ] || fail "left behind after removal:$left"
[ -d "$work/home/.orvantis" ] || fail "removal touched the user's ~/.orvantis"
echo "package: $(basename "$deb") installed, started from its desktop entry, served its page, removed cleanly"
