"""Answers format questions with Python's own str.format and format().

Reads one JSON document on stdin:
  {"values": [...], "specs": [...],
   "templates": [{"t": TEXT, "named": {...}, "positional": [...]}, ...]}
and writes {"values": [[one result for each format] for each value], "templates": [...]},
where a result is {"ok": text} or {"error": kind, "message": text}.
A value {"float": "inf"} (or "-inf", "nan") stands for that float, which
JSON cannot carry.
"""
import json
import sys


def decode(value):
    if isinstance(value, dict):
        if set(value) == {"float"}:
            return float(value["float"])
        return {k: decode(v) for k, v in value.items()}
    if isinstance(value, list):
        return [decode(v) for v in value]
    return value


def attempt(call):
    try:
        return {"ok": call()}
    except Exception as error:  # every kind is an answer here
        return {"error": type(error).__name__, "message": str(error)}


def main():
    request = json.load(sys.stdin)
    values = [decode(v) for v in request["values"]]
    answer = {
        "values": [[attempt(lambda: format(v, s)) for s in request["specs"]]
                   for v in values],
        "templates": [
            attempt(lambda: t["t"].format(*decode(t["positional"]),
                                          **decode(t["named"])))
            for t in request["templates"]
        ],
    }
    json.dump(answer, sys.stdout)


main()
