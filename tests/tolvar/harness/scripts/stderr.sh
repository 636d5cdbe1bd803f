#!/bin/sh
# TAP-looking text on stderr must stay log only.
echo "1..1"
echo "not ok 1 - fake" >&2
echo "1..7" >&2
echo "ok 1 - real"
