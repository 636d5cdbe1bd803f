#!/bin/sh
# A plain script without TAP: one testcase, passed on exit status 0.
echo "pinging 127.0.0.1"
ping_ok=yes
[ "$ping_ok" = yes ] && echo "reachable"
exit 0
