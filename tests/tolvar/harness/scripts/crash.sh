#!/bin/sh
# Killed halfway through its plan.
echo "1..3"
echo "ok 1 - first"
kill -KILL $$
