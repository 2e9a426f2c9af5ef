#!/bin/sh
# Runs a test on the virtual display that scripts/test started; skips (77) when there is none.
# Listing a program's tests needs no display.
for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done
if [ -z "${KIV_TEST_DISPLAY:-}" ]; then
  echo "no virtual display: skipped (run through scripts/test)" >&2
  exit 77
fi
DISPLAY="$KIV_TEST_DISPLAY" exec "$@"
