#!/bin/sh
# A whole script: setup, two testcases (the second fails, with a YAML
# diagnostic block), cleanup; stderr interleaved.
echo "TAP version 14"
echo "1..4"
echo "connecting to the testbed"
echo "ok 1 - common_setup"
echo "checking interfaces"
echo "interface warning" >&2
echo "ok 2 - check_interfaces"
echo "checking routes"
echo "not ok 3 - check_routes"
echo "  ---"
echo "  message: route 10.0.0.0/8 missing"
echo "  ..."
echo "disconnecting"
echo "ok 4 - common_cleanup"
exit 1
