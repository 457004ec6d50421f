#!/usr/bin/env sh
# Renders the manual page as man would and fails on any warning from groff.
#   check_man_page.sh PAGE
if ! command -v groff >/dev/null; then
  echo "FAIL: groff is not installed: install the Debian package groff-base (scripts/install-deps test installs it)"
  exit 1
fi
warnings=$(groff -ww -z -man -Tutf8 "$1" 2>&1) || { echo "$warnings"; exit 1; }
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
echo "the manual page renders with no warnings"
