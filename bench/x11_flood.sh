#!/usr/bin/env bash
# On a real X server (a private Xvfb): the client against xterm running
# `openssl s_client`, fed the same lines over TLS on loopback, in alternated
# runs; then key presses through the X server during a flood, and a
# reader's PageUp, wheel and drag of the thumb during a flood, checked
# against what the screen showed.
#   bench/x11_flood.sh BENCH_BINARY [LINES] [RUNS]
# BENCH_BINARY is the built telk_flood_bench; LINES defaults to 500,000 and
# RUNS (of each) to 5.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BENCH_BINARY [LINES] [RUNS]" >&2
  exit 2
fi
bench="$1"
lines="${2:-500000}"
runs="${3:-5}"
for tool in Xvfb xterm xdotool ncat openssl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "x11 flood: $tool is missing: scripts/install-deps test installs it" >&2
    exit 1
  fi
done
if [ -z "${TELK_X11_FLOOD_ON_XVFB:-}" ]; then
  export TELK_X11_FLOOD_ON_XVFB=1
  exec "$here/../tests/support/with_xvfb.sh" "-screen 0 1280x1024x24" "$0" "$@"
fi

work="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The lines the benchmark's own server sends: "flood line NNNNNNNN " and
# letters, 60 bytes with the LF.
python3 - "$lines" >"$work/lines" <<'EOF'
import sys
out = sys.stdout
for number in range(1, int(sys.argv[1]) + 1):
    text = "flood line %08d " % number
    while len(text) < 59:
        text += chr(ord('a') + len(text) % 26)
    out.write(text + "\n")
EOF

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Seconds for xterm to take every line from s_client, from its start to its
# end: s_client ends when the server hangs up after the last line.
xterm_seconds() {
  local port
  port="$(free_port)"
  # ncat serves one connection; a probe would take it, so it is given time
  # to listen instead.
  ncat --ssl --send-only -l 127.0.0.1 "$port" <"$work/lines" 2>/dev/null &
  server=$!
  sleep 0.5
  local start end
  start="$(date +%s.%N)"
  xterm -geometry 100x40 -e openssl s_client -quiet -connect "127.0.0.1:$port" 2>/dev/null
  end="$(date +%s.%N)"
  wait "$server" 2>/dev/null || true
  server=""
  python3 -c "print($end - $start)"
}

client_rate() {
  QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none "$bench" --only client --lines "$lines" 2>/dev/null \
    | sed -n 's/^flood: client \([0-9]*\) lines\/s.*/\1/p'
}

ratios=()
for run in $(seq "$runs"); do
  client="$(client_rate)"
  seconds="$(xterm_seconds)"
  xterm="$(python3 -c "print(round($lines / $seconds))")"
  ratio="$(python3 -c "print(round($client / $xterm, 2))")"
  ratios+=("$ratio")
  echo "x11 flood: run $run: client $client lines/s, xterm $xterm lines/s, client/xterm $ratio"
done
median="$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')"
echo "x11 flood: $lines lines, $runs alternated runs: client/xterm median $median"

QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none "$bench" --only keys --lines 2000000 2>/dev/null | grep '^keys:'
QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none "$bench" --only readerx11 --lines 8000000 2>/dev/null | grep '^reader on X'
