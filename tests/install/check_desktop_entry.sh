#!/usr/bin/env bash
# The desktop entry must pass desktop-file-validate with no error, warning or hint.
# Argument: the desktop entry.
set -uo pipefail
report=$(desktop-file-validate "$1" 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$report" ]; then
  echo "desktop-file-validate $1 (status $status):"; echo "$report"; exit 1
fi
