#!/bin/sh
# Leaves a process behind that holds its stdout and stderr open.
echo "1..1"
sleep 300 &
echo $! > "$TOLVAR_RUNINFO_DIR/background.pid"
echo "ok 1 - done"
