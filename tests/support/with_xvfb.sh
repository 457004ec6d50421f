#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb) and stops the server after.
#   with_xvfb.sh "SERVER ARGUMENTS" COMMAND [ARGUMENTS...]
#   e.g. with_xvfb.sh "-screen 0 1280x1024x24 -dpi 96" tst_x11_window
# The server picks a free display itself (-displayfd), so tests started in
# parallel never race for one, as they do with xvfb-run -a.
set -uo pipefail
server_arguments="$1"
shift
if ! command -v Xvfb >/dev/null; then
  echo "FAIL: Xvfb is not installed: install the Debian package xvfb (scripts/install-deps test installs it)"
  exit 1
fi
work="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck disable=SC2086 # the server's arguments are words of their own
Xvfb -displayfd 3 -nolisten tcp $server_arguments 3>"$work/display" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "FAIL: Xvfb did not start:"
  cat "$work/server.log"
  exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"
"$@"
status=$?
exit "$status"
