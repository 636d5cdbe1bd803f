#!/bin/sh
# Reports two sections, then waits (bounded) until the go file exists.
echo "1..3"
echo "ok 1 - first"
echo "ok 2 - second"
echo "waiting"
n=0
while [ ! -e "$TOLVAR_RUNINFO_DIR/go" ] && [ $n -lt 200 ]; do
  sleep 0.05
  n=$((n + 1))
done
echo "ok 3 - third"
