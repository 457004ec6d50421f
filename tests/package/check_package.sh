#!/usr/bin/env bash
# Builds the .deb, checks it with lintian, asks
# apt whether it would install, lists it, unpacks it into a temporary root
# and starts the unpacked client under Xvfb until its window shows.
#   check_package.sh SOURCE_DIR WORK_DIR QT_MAJOR
set -euo pipefail
source_dir="$1"
work="$2"
qt="${3:-5}"

# Each tool this check runs, and the Debian package it comes in.
for needed in dpkg-buildflags:dpkg-dev dpkg-shlibdeps:dpkg-dev dpkg-deb:dpkg file:file lintian:lintian \
              Xvfb:xvfb xwininfo:x11-utils; do
  if ! command -v "${needed%%:*}" >/dev/null; then
    echo "FAIL: ${needed%%:*} is not installed: install the Debian package ${needed#*:} (scripts/install-deps test installs it)"
    exit 1
  fi
done

rm -rf "$work/root"
mkdir -p "$work/root"
deb=$("$source_dir/scripts/package" --qt "$qt" "$work/build" 2>"$work/package.log" | tail -n 1) || {
  cat "$work/package.log"; exit 1; }
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n 's/^ *\(Package\|Version\|Depends\|Recommends\):/  &/p'
if [ "$qt" = 5 ]; then
  libraries=(libqt5core5a libqt5gui5 libqt5network5 libqt5widgets5)
  wayland=qtwayland5
else
  libraries=(libqt6core6 libqt6gui6 libqt6network6 libqt6widgets6)
  wayland=qt6-wayland
fi
depends=$(dpkg-deb --field "$deb" Depends)
for library in "${libraries[@]}"; do
  [[ $depends == *"$library "* ]] || { echo "FAIL: Depends does not name $library: $depends"; exit 1; }
done
[[ $depends != *libqt$(( qt == 5 ? 6 : 5 ))* ]] || { echo "FAIL: Depends names the other Qt: $depends"; exit 1; }
recommends=$(dpkg-deb --field "$deb" Recommends)
[[ $recommends == *"$wayland"* ]] || { echo "FAIL: Recommends does not name $wayland: $recommends"; exit 1; }

# Debian's own checker: no error and no warning. Informational tags are
# listed but allowed.
tags=$(lintian --pedantic --display-info "$deb" 2>/dev/null || true)
[ -n "$tags" ] && echo "lintian: $tags"
if grep -qE '^[EW]: ' <<<"$tags"; then
  echo "FAIL: lintian reports errors or warnings"
  exit 1
fi
echo "lintian: no errors or warnings"

# What installing it would do here: apt resolves its dependencies from this
# system's packages (a simulation; the system is not changed).
if command -v apt-get >/dev/null; then
  apt-get install --simulate --no-install-recommends "$deb" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"; echo "FAIL: apt cannot install the package"; exit 1; }
  grep -q '^Inst telk-chat-client ' "$work/install.log" || {
    cat "$work/install.log"; echo "FAIL: apt would not install the package"; exit 1; }
  echo "apt would install it: $(grep -c '^Inst ' "$work/install.log") package(s)"
fi

dpkg-deb --contents "$deb"
dpkg -x "$deb" "$work/root"
for file in usr/bin/telk-chat-client usr/share/applications/telk-chat-client.desktop \
            usr/share/metainfo/net.telk.ChatClient.metainfo.xml \
            usr/share/icons/hicolor/scalable/apps/telk-chat-client.svg \
            usr/share/man/man1/telk-chat-client.1.gz \
            usr/share/doc/telk-chat-client/copyright usr/share/doc/telk-chat-client/changelog.gz; do
  [ -e "$work/root/$file" ] || { echo "FAIL: the package lacks $file"; exit 1; }
done

# Start the unpacked binary on a real X server and wait for its window.
cat > "$work/show.sh" <<'SHOW'
#!/usr/bin/env bash
"$1" &
client=$!
for _ in $(seq 1 100); do
  if xwininfo -root -tree | grep -q '"TELK Chat Client"'; then
    xwininfo -root -tree | grep '"TELK Chat Client"'
    kill "$client"; wait "$client" 2>/dev/null
    exit 0
  fi
  sleep 0.1
done
kill "$client" 2>/dev/null
echo "FAIL: no window titled TELK Chat Client appeared"
exit 1
SHOW
chmod +x "$work/show.sh"
QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none \
  "$source_dir/tests/support/with_xvfb.sh" "-screen 0 1280x1024x24" "$work/show.sh" "$work/root/usr/bin/telk-chat-client"
echo "PASS: the packaged client starts and shows its window"
