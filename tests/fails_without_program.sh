#!/usr/bin/env bash
# Runs a test program on a PATH that holds every program of the present PATH but
# one, and passes only when the run fails (and says so in its own words) instead
# of passing or skipping: a test that needs a program the set-up installs must
# not pass on a machine that lacks it.
#
#   fails_without_program.sh PROGRAM EXPECTED_TEXT COMMAND [ARG...]
#
# EXPECTED_TEXT is a fixed text the failing run must print, such as the name of
# the failed test or the reason it gives.
set -uo pipefail

if [ $# -lt 3 ]; then
  echo "usage: fails_without_program.sh PROGRAM EXPECTED_TEXT COMMAND [ARG...]" >&2
  exit 2
fi
missing=$1
expected=$2
shift 2

bin=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-path.XXXXXX")
trap 'rm -rf "$bin"' EXIT
# Every program of PATH as a link, the first of each name winning as in a lookup:
# the directories are linked last to first, each over the ones after it.
IFS=: read -r -a dirs <<<"$PATH"
for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
  # Links are made to absolute paths only; a relative entry names no fixed place.
  [[ ${dirs[i]} == /* && -d ${dirs[i]} ]] && cp -sf "${dirs[i]}"/* "$bin"/ 2>/dev/null
done
rm -f "$bin/$missing"

output=$(PATH=$bin "$@" 2>&1)
status=$?
printf '%s\n' "$output"
echo "--- exit status $status without $missing"
if [ "$status" = 0 ]; then
  echo "FAIL: it passed without $missing" >&2
  exit 1
fi
if grep -qF '[  SKIPPED ]' <<<"$output"; then
  echo "FAIL: a test was skipped without $missing instead of failing" >&2
  exit 1
fi
if ! grep -qF -- "$expected" <<<"$output"; then
  echo "FAIL: it failed, but without saying: $expected" >&2
  exit 1
fi
echo "failed as it must without $missing"
