#!/bin/sh
# Works for a second without a word before its test point; the plan comes
# last, so no line precedes the point.
sleep 1
echo "ok 1 - silent"
echo "1..1"
