#!/usr/bin/env bash
# Starts a headless weston compositor with a private runtime folder, checks
# that the real program maps its window there, then runs the given test
# program as a Wayland client; weston is stopped whatever happens.
#   run_on_weston.sh CLIENT_BINARY TEST_BINARY
# Fails naming the package where weston or Qt's Wayland plugin is missing.
set -uo pipefail
client="$1"
test_program="$2"

if ! command -v weston >/dev/null || ! command -v weston-debug >/dev/null; then
  echo "FAIL: weston is not installed: install the Debian package weston (scripts/install-deps test installs it)"
  exit 1
fi

runtime="$(mktemp -d)"
chmod 700 "$runtime"
weston_pid=""
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null && wait "$client_pid" 2>/dev/null
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null
  rm -rf "$runtime"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$runtime"
export WAYLAND_DISPLAY=telk-test-wayland
unset DISPLAY
weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --idle-time=0 --debug \
       --width=1280 --height=1024 >"$runtime/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 100); do
  [ -S "$runtime/$WAYLAND_DISPLAY" ] && break
  sleep 0.1
done
if [ ! -S "$runtime/$WAYLAND_DISPLAY" ]; then
  echo "FAIL: weston did not start"; cat "$runtime/weston.log"; exit 1
fi

export QT_QPA_PLATFORM=wayland
# The compositor's own view of its windows, from its debug protocol.
"$client" >"$runtime/client.log" 2>&1 &
client_pid=$!
mapped=""
for _ in $(seq 100); do
  if timeout 5 weston-debug scene-graph 2>/dev/null | grep -q "top-level window 'TELK Chat Client' of telk-chat-client"; then
    mapped=yes
    break
  fi
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$mapped" ]; then
  if grep -q 'Could not find the Qt platform plugin "wayland"' "$runtime/client.log"; then
    plugin_package=qtwayland5
    [ "${TELK_QT_MAJOR:-5}" = 6 ] && plugin_package=qt6-wayland
    echo "FAIL: Qt's Wayland plugin is not installed: install the Debian package $plugin_package (scripts/install-deps installs it)"
    exit 1
  fi
  echo "FAIL: the program mapped no window titled 'TELK Chat Client' on weston"
  cat "$runtime/client.log"
  exit 1
fi
echo "weston shows: $(timeout 5 weston-debug scene-graph 2>/dev/null | grep "TELK Chat Client")"
kill "$client_pid"
wait "$client_pid" 2>/dev/null
client_pid=""

"$test_program"
