#!/usr/bin/env bash
# Builds the .deb, lists it, unpacks it into a temporary root and starts the
# unpacked client under Xvfb until its window shows.
#   check_package.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir="$1"
work="$2"

if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
  echo "SKIP: dpkg-deb and dpkg-shlibdeps (Debian's dpkg-dev) are needed to build the package"
  exit 77
fi

rm -rf "$work/root"
mkdir -p "$work/root"
deb=$("$source_dir/scripts/package" "$work/build" 2>"$work/package.log" | tail -n 1) || {
  cat "$work/package.log"; exit 1; }
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n 's/^ *\(Package\|Version\|Depends\|Recommends\):/  &/p'
depends=$(dpkg-deb --field "$deb" Depends)
for library in libqt5core5a libqt5gui5 libqt5network5 libqt5widgets5; do
  [[ $depends == *"$library"* ]] || { echo "FAIL: Depends does not name $library: $depends"; exit 1; }
done
recommends=$(dpkg-deb --field "$deb" Recommends)
[[ $recommends == *qtwayland5* ]] || { echo "FAIL: Recommends does not name qtwayland5: $recommends"; exit 1; }

dpkg-deb --contents "$deb"
dpkg -x "$deb" "$work/root"
for file in usr/bin/telk-chat-client usr/share/applications/telk-chat-client.desktop \
            usr/share/metainfo/net.telk.ChatClient.metainfo.xml \
            usr/share/icons/hicolor/scalable/apps/telk-chat-client.svg; do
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
  xvfb-run -a -s "-screen 0 1280x1024x24" "$work/show.sh" "$work/root/usr/bin/telk-chat-client"
echo "PASS: the packaged client starts and shows its window"
