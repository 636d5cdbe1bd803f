#!/bin/sh
# Interrupts its parent (the runner), then cleans up on the SIGINT the
# runner passes on.
echo "1..2"
echo "ok 1 - before"
sleep 30 >/dev/null 2>&1 &
sleeper=$!
trap 'kill $sleeper; echo "cleaning up after SIGINT"; exit 130' INT
kill -INT $PPID
wait $sleeper
echo "ok 2 - never"
