#!/bin/sh
# Prints no TAP; TOLVAR_KWARGS says how it ends.
echo "plain output"
echo "plain error" >&2
case "$TOLVAR_KWARGS" in
  *'"mode": "fail"'*) exit 3 ;;
  *'"mode": "kill"'*) kill -KILL $$ ;;
esac
exit 0
