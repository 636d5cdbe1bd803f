#!/bin/sh
echo "1..3"
echo "ok 1 - common_setup"
echo "Bail out! lost the device"
echo "ok 2 - never_counted"
exit 0
