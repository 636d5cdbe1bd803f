#!/bin/sh
# The YAML block comes well after its test point line, in a later read.
echo "1..2"
echo "not ok 1 - late_yaml"
sleep 0.3
echo "  ---"
echo "  message: slow"
echo "  ..."
echo "ok 2 - after"
