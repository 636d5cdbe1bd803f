#!/bin/sh
echo "1..3"
echo "ok 1 - needs_network # SKIP no network"
echo "not ok 2 - flaky # TODO known bug"
echo "ok 3 - works"
exit 0
