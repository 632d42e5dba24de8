#!/usr/bin/env bash
# The manual pages must pass mandoc's lint and groff's warnings without a word.
# Run from the folder that holds both generated pages, so that each page's
# cross-reference to the other is found. Argument: that folder.
set -uo pipefail
cd "$1" || exit 1
status=0
for page in quavelin.1 quavelin.cfg.5; do
  lint=$(mandoc -Tlint "$page" 2>&1)
  lint_status=$?
  if [ $lint_status -ne 0 ] || [ -n "$lint" ]; then
    echo "mandoc -Tlint $page (status $lint_status):"; echo "$lint"; status=1
  fi
  warnings=$(groff -ww -z -mdoc "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "groff -ww -z -mdoc $page:"; echo "$warnings"; status=1
  fi
done
exit $status
