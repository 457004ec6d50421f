#!/usr/bin/env bash
# Stands for a tool the build did not find, so that the tests that need it
# fail with a sentence saying what to install instead of vanishing.
#   missing_tool.sh TOOL PACKAGE [ARGUMENTS...]
echo "FAIL: $1 is not installed: install the Debian package $2 (scripts/install-deps test installs it)"
exit 1
