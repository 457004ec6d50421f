#!/bin/sh
# Runs a command in a private network namespace of its own, with only the
# loopback interface, up: what the command does to the network and its
# firewall never reaches the machine's. As root with unshare -n, otherwise
# with unshare -rn where unprivileged user namespaces are allowed.
#   in_network_namespace.sh COMMAND [ARGUMENTS...]
set -eu
if [ "$(id -u)" -eq 0 ]; then
  flags=-n
else
  flags=-rn
fi
if ! command -v ip >/dev/null 2>&1; then
  echo "FAIL: ip is not installed: install the Debian package iproute2 (scripts/install-deps test installs it)"
  exit 1
fi
if ! unshare $flags true 2>/dev/null; then
  echo "FAIL: this test needs a private network namespace: run it as root, or on a machine that allows" \
       "unprivileged user namespaces (unshare -rn), for example with sysctl kernel.unprivileged_userns_clone=1"
  exit 1
fi
exec unshare $flags sh -c 'ip link set lo up && exec "$@"' in_network_namespace "$@"
