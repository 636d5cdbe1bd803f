#!/bin/sh
# One testcase with TAP 14 subtests, one of which fails.
echo "TAP version 14"
echo "1..2"
echo "ok 1 - common_setup"
echo "# Subtest: ping"
echo "    1..2"
echo "    pinging a"
echo "    ok 1 - host_a"
echo "    pinging b"
echo "    not ok 2 - host_b"
echo "not ok 2 - ping"
exit 1
