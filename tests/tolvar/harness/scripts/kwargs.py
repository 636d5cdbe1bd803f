# Not executable on purpose: a .py script runs with python3.
import json
import os

kwargs = json.loads(os.environ["TOLVAR_KWARGS"])
print("1..1")
if kwargs.get("answer") == 42:
    print("ok 1 - answer")
else:
    print("not ok 1 - answer")
