#!/bin/sh
# Works for a second without a word before its test point.
echo "1..2"
echo "ok 1 - quick"
sleep 1
echo "ok 2 - silent"
