#!/bin/sh
echo "1..0 # SKIP no device"
