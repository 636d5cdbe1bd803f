#!/bin/sh
# Passes: common setup, two testcases (the second with two subtests),
# common cleanup.
echo "TAP version 14"
echo "1..4"
echo "connecting to the device"
echo "ok 1 - common_setup"
echo "checking interface counters"
echo "ok 2 - interface_counters"
echo "# Subtest: interface_status"
echo "    1..2"
echo "    ok 1 - admin_up"
echo "    ok 2 - oper_up"
echo "ok 3 - interface_status"
echo "disconnecting"
echo "ok 4 - common_cleanup"
