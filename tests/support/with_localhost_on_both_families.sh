#!/bin/sh
# Runs a command where the name localhost stands for ::1, then 127.0.0.1, as
# it does on many systems: a hosts file of its own is mounted over
# /etc/hosts in a private mount namespace, so the machine's is untouched.
#   with_localhost_on_both_families.sh COMMAND [ARGUMENTS...]
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
exec unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$here/hosts_localhost_on_both_families" "$@"
