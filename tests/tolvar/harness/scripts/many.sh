#!/bin/sh
# More output than one read takes, so slices cross read boundaries.
dots="........................................................................"
echo "1..200"
i=1
while [ $i -le 200 ]; do
  echo "case $i: $dots$dots$dots$dots$dots"
  echo "ok $i - case_$i"
  i=$((i + 1))
done
