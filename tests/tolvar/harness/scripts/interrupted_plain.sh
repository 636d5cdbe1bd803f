#!/bin/sh
# As interrupted.sh, without TAP: it dies of the SIGINT the runner passes on.
sleep 30 >/dev/null 2>&1 &
sleeper=$!
trap 'kill $sleeper; trap - INT; kill -INT $$' INT
kill -INT $PPID
wait $sleeper
