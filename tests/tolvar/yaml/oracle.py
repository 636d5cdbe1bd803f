"""Python's YAML package as the oracle for tolvar::yaml.

Reads one JSON request per line on stdin and writes one JSON reply per line
on stdout, so a whole test needs one interpreter. Values travel tagged,
because JSON has no non-text keys, no NaN and no int/float distinction:
  ["n"] ["b", true] ["i", 5] ["I", "<too big for 64 bits>"] ["f", "<repr>"]
  ["s", "text"] ["l", [items]] ["d", [[key, value], ...]]
Requests:
  {"dump": value}        -> {"text": yaml.dump(value)}
  {"load": text}         -> {"value": safe_load(text)} or {"error": "..."}
  {"roundtrip": value}   -> {"text": dump, "value": safe_load(dump)}
"""

import json
import sys

import yaml


class Loader(yaml.SafeLoader):
    """The safe loader, except that timestamps stay text: tolvar::Value has
    no date type and documents that difference."""


Loader.add_constructor(
    "tag:yaml.org,2002:timestamp", lambda loader, node: loader.construct_scalar(node)
)


def decode(tagged):
    kind = tagged[0]
    if kind == "n":
        return None
    if kind in ("b", "i", "s"):
        return tagged[1]
    if kind == "f":
        return float(tagged[1])
    if kind == "l":
        return [decode(item) for item in tagged[1]]
    if kind == "d":
        result = {}
        for key, value in tagged[1]:
            result[decode(key)] = decode(value)
        return result
    raise ValueError("unknown tag %r" % kind)


def encode(value):
    if value is None:
        return ["n"]
    if isinstance(value, bool):
        return ["b", value]
    if isinstance(value, int):
        if -(2**63) <= value < 2**63:
            return ["i", value]
        return ["I", str(value)]
    if isinstance(value, float):
        return ["f", repr(value)]
    if isinstance(value, str):
        return ["s", value]
    if isinstance(value, list):
        return ["l", [encode(item) for item in value]]
    if isinstance(value, dict):
        return ["d", [[encode(k), encode(v)] for k, v in value.items()]]
    return ["?", type(value).__name__]


def load(text):
    try:
        return {"value": encode(yaml.load(text, Loader=Loader))}
    except Exception as error:  # any failure is "refused" for the comparison
        return {"error": "%s: %s" % (type(error).__name__, error)}


def answer(request):
    if "dump" in request:
        return {"text": yaml.dump(decode(request["dump"]))}
    if "load" in request:
        return load(request["load"])
    text = yaml.dump(decode(request["roundtrip"]))
    reply = load(text)
    reply["text"] = text
    return reply


def main():
    out = sys.stdout
    for line in sys.stdin:
        out.write(json.dumps(answer(json.loads(line))) + "\n")
    out.flush()


if __name__ == "__main__":
    main()
