#!/bin/sh
# Diagnostics after failing test points: on stderr, as Perl's Test::More
# prints them, and on stdout, as Python's tap.py prints a traceback. The
# pauses keep the next point out of the read that brings them.
echo "1..3"
echo "not ok 1 - compare"
echo "#   Failed test 'compare'" >&2
echo "#          got: '1'" >&2
echo "#     expected: '2'" >&2
sleep 0.2
echo "not ok 2 - traceback"
echo "# Traceback (most recent call last):"
echo "#   File \"t.py\", line 3, in test"
echo "# AssertionError"
sleep 0.2
echo "preparing the third"
echo "ok 3 - last"
