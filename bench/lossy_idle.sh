#!/bin/sh
# Runs TRIALS idle connections side by side, each across a link that drops
# LOSS of its packets each way at random, in a private network namespace of
# its own, for SECONDS; prints each trial's outcome and the count survived.
#   bench/lossy_idle.sh TRIAL_BINARY [TRIALS] [SECONDS] [LOSS]
set -eu
binary="$1"
trials="${2:-20}"
seconds="${3:-600}"
loss="${4:-0.3}"
here="$(cd "$(dirname "$0")" && pwd)"
out="$(mktemp -d)"
i=1
while [ "$i" -le "$trials" ]; do
  timeout $((seconds + 180)) "$here/../tests/support/in_network_namespace.sh" "$binary" "$seconds" "$loss" \
    >"$out/$i" 2>&1 &
  i=$((i + 1))
done
wait || true
survived=0
i=1
while [ "$i" -le "$trials" ]; do
  echo "trial $i: $(cat "$out/$i" | grep -v XDG_RUNTIME | tr '\n' ' ')"
  if grep -q '^SURVIVED' "$out/$i"; then survived=$((survived + 1)); fi
  i=$((i + 1))
done
echo "lossy idle: $survived of $trials survived $seconds s at $loss loss each way"
rm -rf "$out"
