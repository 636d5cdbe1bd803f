"""A testcase that fails: one neighbor short of what the task asks for."""

import json
import os

kwargs = json.loads(os.environ.get("TOLVAR_KWARGS", "{}"))
expected = kwargs.get("neighbors", 2)
selected = os.environ.get("TOLVAR_UIDS")
selected = json.loads(selected) if selected else None


def wanted(name):
    return selected is None or name in selected


print("TAP version 14")
points = [name for name in ("common_setup", "bgp_neighbors", "ospf_neighbors",
                            "common_cleanup") if wanted(name)]
print(f"1..{len(points)}")
n = 0
for name in points:
    n += 1
    if name == "bgp_neighbors":
        found = expected - 1
        print(f"found {found} BGP neighbors, expected {expected}")
        if found != expected:
            print(f"not ok {n} - {name}")
            print("  ---")
            print(f"  message: found {found} of {expected}")
            print("  ...")
            continue
    print(f"ok {n} - {name}")
