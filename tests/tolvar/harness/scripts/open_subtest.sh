#!/bin/sh
# Ends inside a subtest that no test point closes.
echo "1..1"
echo "# Subtest: links"
echo "    ok 1 - link_a"
